#include "varnholt_gui/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varnholt/ibkr/connectivity.hpp"
#include "varnholt/log.hpp"
#include "varnholt_gui/luld.hpp"
#include "varnholt/overloaded.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

constexpr auto depth_interval = std::chrono::milliseconds(100);
// Rows applied under one holding of the book lock before the loop looks at the
// stop signal and the clock again.
constexpr std::size_t rows_per_lock = 64;
// Records the trade, RT Volume and notice tasks take from their channels at once.
constexpr std::size_t records_per_poll = 256;
// TWS sends a handful of connectivity notices an hour; the queue only has to
// hold those that arrive before the session's tasks run.
constexpr std::size_t notice_capacity = 256;

std::atomic<std::uint64_t> next_session_id{1};

template <class Payload>
void emit(const AppHandle& app, const char* event, const Payload& payload) {
    app->emit(event, to_text(payload));
}

asio::awaitable<void> set_main_title(AppHandle app, std::string title) {
    // A failed title is cosmetic, and a window that is gone needs none. The
    // label is named: GCC 12 mis-destroys temporaries around co_await.
    std::string label(main_window);
    (void)co_await app->set_title(std::move(label), std::move(title));
}

// Payloads are built in plain functions and emitted from coroutines with named
// values only: GCC 12 mis-destroys braced temporaries and conditional operands
// around co_await in coroutine bodies.
void emit_session_starting(const AppHandle& app, const std::string& symbol) {
    emit(app, events::session_starting, SessionStartingPayload{symbol});
}

void emit_session_error(const AppHandle& app, const std::string& symbol, const std::string& message) {
    emit(app, events::session_error, SessionErrorPayload{symbol, message});
}

void emit_stream_status(const AppHandle& app, const char* stream, bool available, std::int32_t code,
                        const std::string& message) {
    emit(app, events::stream_status, StreamStatusPayload{stream, available, code, message});
}

void emit_tws_status(const AppHandle& app, ibkr::ConnectivityTracker& tracker, const ibkr::Notice& notice) {
    if (auto changed = tracker.on_notice(notice.code, notice.message)) {
        emit(app, events::tws_status, TwsStatusPayload{ibkr::to_string(changed->state), changed->code, changed->message});
    }
}

void emit_luld_disconnected(const AppHandle& app) {
    emit(app, events::luld_connection_status, LuldConnectionStatusPayload{false});
}

std::int32_t saturate_to_i32(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(value);
}

// The stop signal counts as raised when it reads true and also when its sender
// is gone: a closed watch would otherwise wake the loop forever.
bool stop_requested(async::WatchReceiver<bool>& stop) {
    if (stop.poll_changed() || stop.is_closed()) {
        return stop.is_closed() || stop.borrow();
    }
    return false;
}

// A session task's one bell, rung by its stop signal and by its queue: a wait
// is one plain suspension rather than a race of a wait per source, which cost
// a coroutine per source and a cancellation at every wake-up of a busy stream.
template <class T>
std::shared_ptr<async::Bell> task_bell(async::WatchReceiver<bool>& stop, async::Receiver<T>& source,
                                       const asio::any_io_executor& executor) {
    auto bell = std::make_shared<async::Bell>(executor);
    stop.wake_with(bell);
    source.wake_with(bell);
    return bell;
}

// Waits unless the stop signal or the queue has something to say now.
template <class T>
asio::awaitable<void> wait_for(async::Bell& bell, async::WatchReceiver<bool>& stop, async::Receiver<T>& source) {
    if (stop.ready() || source.arm()) {
        co_return;
    }
    co_await bell.wait();
}

asio::awaitable<void> take_handle_and_join(Locked<std::optional<async::TaskHandle>>& slot) {
    std::optional<async::TaskHandle> handle;
    {
        auto guard = co_await slot.lock();
        handle = std::exchange(*guard, std::nullopt);
    }
    if (handle) {
        handle->abort();
        co_await handle->join();
    }
}

// Runs the body of a session task. A failure other than the task being aborted
// is logged and handed to `on_failure`, which tells the page: a task never ends
// silently while the window still shows its data as live.
template <class OnFailure>
asio::awaitable<void> guarded(const char* task, asio::awaitable<void> body, OnFailure on_failure) {
    std::string failure;
    try {
        co_await std::move(body);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        log::gui().error("{} task failed: {}", task, failure);
        on_failure(failure);
    }
}

// Order flow of the levels just aggregated (plain: no co_await while building).
void refresh_flow(flow::BookFlow& book_flow, const flow::TradeFlow& trades, const DepthUpdatePayload& depth_payload,
                  std::size_t depth, std::uint32_t window, FlowUpdatePayload& out) {
    const auto now = flow::Clock::now();
    book_flow.refresh(now, depth_payload.bids, depth_payload.asks, depth, trades, out.flow);
    out.update_count = depth_payload.update_count;
    out.window = window;
}

// Sends the ladder; while Flow is on (`book_flow` set) its order flow goes just
// before it, in the same page call, so the page writes the ladder once, with
// its flow. Gives the update_count sent.
asio::awaitable<std::uint64_t> emit_depth_update(const AppHandle& app, AppState& state, flow::BookFlow* book_flow) {
    const std::size_t depth = *co_await state.depth.lock();
    DepthUpdatePayload payload;
    {
        auto book = co_await state.book.lock();
        payload.bids = L2Book::aggregate(book->bids(), depth, true);
        payload.asks = L2Book::aggregate(book->asks(), depth, false);
        payload.best_bid = book->best_bid();
        payload.best_ask = book->best_ask();
        payload.update_count = book->update_count();
    }
    if (payload.best_bid && payload.best_ask) {
        payload.spread = *payload.best_ask - *payload.best_bid;
    }
    {
        auto metrics = co_await state.metrics.lock();
        const auto sample = metrics->update(payload.bids, payload.asks, payload.best_bid);
        payload.pressure = sample.pressure;
        payload.pressure_z = sample.pressure_z;
        payload.cumulative_delta = sample.cumulative_delta;
        payload.upticks = sample.upticks;
        payload.downticks = sample.downticks;
    }
    payload.total_volume = *co_await state.total_volume.lock();
    payload.vwap = *co_await state.vwap.lock();
    if (book_flow == nullptr) {
        emit(app, events::depth_update, payload);
        co_return payload.update_count;
    }
    FlowUpdatePayload flow_payload;
    {
        auto trades = co_await state.trade_flow.lock();
        trades->expire(flow::Clock::now());
        (void)trades->take_changed();
        refresh_flow(*book_flow, *trades, payload, depth, state.config.flow_window, flow_payload);
    }
    std::vector<std::pair<std::string_view, std::string>> together;
    together.emplace_back(events::flow_update, to_text(flow_payload));
    together.emplace_back(events::depth_update, to_text(payload));
    app->emit_together(std::move(together));
    co_return payload.update_count;
}

// The book stood still since the last refresh: its flow goes again only when
// traded volume left or entered the window or a venue mark ended.
asio::awaitable<void> emit_flow_if_changed(const AppHandle& app, AppState& state, flow::BookFlow& book_flow,
                                           std::uint64_t update_count) {
    if (!book_flow.refreshed()) {
        co_return;  // nothing shown with flow yet: the next refresh sends it
    }
    const auto now = flow::Clock::now();
    const bool marks_ended = book_flow.expire(now);
    FlowUpdatePayload flow_payload;
    {
        auto trades = co_await state.trade_flow.lock();
        trades->expire(now);
        if (!trades->take_changed() && !marks_ended) {
            co_return;
        }
        book_flow.view(now, *trades, flow_payload.flow);
    }
    flow_payload.update_count = update_count;
    flow_payload.window = state.config.flow_window;
    emit(app, events::flow_update, flow_payload);
}

asio::awaitable<void> emit_connection_status(const AppHandle& app, AppState& state, bool connected) {
    ConnectionStatusPayload payload;
    payload.connected = connected;
    payload.symbol = *co_await state.symbol.lock();
    payload.ibkr_rows = *co_await state.ibkr_rows.lock();
    emit(app, events::connection_status, payload);
}

// A session that ended by itself (its depth stream ended, its connection was
// lost, a task failed). Runs as its own task under connect_lock, so it never
// interleaves with a session start, and only while no newer session exists.
// Everything of the session stops before the page hears of it, so no trade of
// it follows "Disconnected".
asio::awaitable<void> end_session(AppHandle app, SharedState state, std::uint64_t session, std::string reason) {
    auto held = co_await state->connect_lock.lock();
    if (state->session_id.load() != session) {
        co_return;
    }
    co_await disconnect_inner(app, state);
    std::string symbol;
    {
        auto guard = co_await state->symbol.lock();
        symbol = guard->value_or(std::string{});
    }
    log::gui().warn("Session for {} ended: {}", symbol, reason);
    co_await emit_connection_status(app, *state, false);
    emit_session_error(app, symbol, reason);
    co_await set_main_title(app, "Varnholt");
}

void spawn_end_session(const AppHandle& app, const SharedState& state, std::uint64_t session, std::string reason) {
    async::spawn_detached(state->executor, end_session(app, state, session, std::move(reason)));
}

std::string connection_end_reason(const std::shared_ptr<ibkr::Client>& client) {
    if (client) {
        if (auto why = client->disconnect_reason()) {
            return fmt::format("Connection to TWS lost: {}", *why);
        }
    }
    return "Market depth stream ended";
}

asio::awaitable<void> depth_loop(AppHandle app, SharedState state, async::Receiver<ibkr::DepthMessage> depth,
                                 async::WatchReceiver<bool> stop, std::uint64_t session) {
    const auto executor = co_await asio::this_coro::executor;
    const auto bell = task_bell(stop, depth, executor);
    // The tick rings the same bell; the timer is set again only when the next tick moves.
    asio::steady_timer timer(executor);
    std::optional<std::chrono::steady_clock::time_point> timer_set_for;
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    bool dirty = false;
    std::vector<ibkr::DepthMessage> rows;
    std::vector<ibkr::StreamState> states;
    std::optional<std::string> unavailable;  // why the depth stream stopped, when TWS said so
    // Order flow of the levels shown, this task's alone, kept only while the
    // Flow box is on; off, the loop reads one atomic a tick and nothing more.
    std::optional<flow::BookFlow> book_flow;
    std::uint64_t shown_update_count = 0;
    for (;;) {
        // Fixed priority: stop, then queued rows, then a due tick. Sources are
        // polled before any wait, so a race between waits never drops a row.
        if (stop_requested(stop)) {
            log::gui().info("IBKR background task shutting down");
            co_return;
        }

        rows.clear();
        const auto polled = depth.try_receive_some(rows, rows_per_lock);
        if (polled == async::TryReceive::item) {
            states.clear();
            {
                auto book = co_await state->book.lock();
                for (auto& message : rows) {
                    std::visit(Overloaded{
                                   [&](DepthUpdate& update) { book->apply(std::move(update)); },
                                   [&](ibkr::BookReset&) {
                                       book->reset();
                                       if (book_flow) book_flow->reset();  // a refill is not stacking
                                   },
                                   [&](ibkr::StreamState& s) { states.push_back(std::move(s)); },
                               },
                               message);
                }
            }
            for (const auto& s : states) {
                if (s.available) {
                    unavailable.reset();
                } else {
                    unavailable = s.message;
                }
                emit_stream_status(app, "depth", s.available, s.code, s.message);
            }
            dirty = true;
            continue;
        }
        if (polled == async::TryReceive::closed) {
            log::gui().info("IBKR depth stream ended");
            *co_await state->connected.lock() = false;
            std::shared_ptr<ibkr::Client> client;
            {
                auto guard = co_await state->client.lock();
                client = *guard;
            }
            std::string reason = connection_end_reason(client);
            if (unavailable) {
                reason = *unavailable;
            }
            spawn_end_session(app, state, session, reason);
            co_return;
        }

        const auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Missed ticks are skipped: stay on the 100 ms grid, never catch up.
            const auto behind = (now - next_tick) / depth_interval;
            next_tick += depth_interval * (behind + 1);
            const bool refresh = state->refresh_requested.exchange(false);
            const bool flow_on = state->flow_enabled.load();
            if (flow_on && !book_flow) {
                book_flow.emplace(state->config.flow_large);
            } else if (!flow_on && book_flow) {
                book_flow.reset();
            }
            flow::BookFlow* flow_state = book_flow ? &*book_flow : nullptr;
            if (refresh || dirty) {
                shown_update_count = co_await emit_depth_update(app, *state, flow_state);
                dirty = false;
            } else if (flow_state != nullptr) {
                co_await emit_flow_if_changed(app, *state, *flow_state, shown_update_count);
            }
            continue;
        }

        if (timer_set_for != next_tick) {
            timer.expires_at(next_tick);
            timer.async_wait([bell](const boost::system::error_code& ec) {
                if (!ec) bell->ring();
            });
            timer_set_for = next_tick;
        }
        co_await wait_for(*bell, stop, depth);
    }
}

// Classifies a run of trades against the best bid and ask in the book now, read
// under the book's lock. Trades and depth rows come on one TWS connection and
// reach their tasks as they are read, so the book here is the book at the
// trades' time give or take the rows of one read. Handing trades to the depth
// task instead would classify them only at its next run or tick, after more of
// the book has moved (a lifted offer is often gone by then). One look at the
// book serves the run: its trades came in the same read or close behind it.
void count_trades(flow::TradeFlow& trades, const std::vector<ibkr::TradeMessage>& batch, flow::Clock::time_point now,
                  std::optional<double> best_bid, std::optional<double> best_ask) {
    for (const auto& message : batch) {
        if (const auto* trade = std::get_if<TradeUpdate>(&message)) {
            trades.add(now, trade->price, trade->size, best_bid, best_ask);
        }
    }
}

asio::awaitable<void> count_flow(AppState& state, const std::vector<ibkr::TradeMessage>& batch) {
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    {
        auto book = co_await state.book.lock();
        best_bid = book->best_bid();
        best_ask = book->best_ask();
    }
    const auto now = flow::Clock::now();
    auto trades = co_await state.trade_flow.lock();
    count_trades(*trades, batch, now, best_bid, best_ask);
}

asio::awaitable<void> trades_loop(AppHandle app, SharedState state, std::string symbol,
                                  async::Receiver<ibkr::TradeMessage> trades, async::WatchReceiver<bool> stop) {
    const auto bell = task_bell(stop, trades, co_await asio::this_coro::executor);
    std::vector<ibkr::TradeMessage> batch;
    bool reported_unavailable = false;
    for (;;) {
        if (stop_requested(stop)) {
            co_return;
        }
        batch.clear();
        switch (trades.try_receive_some(batch, records_per_poll)) {
            case async::TryReceive::item: {
                if (state->flow_enabled.load()) {
                    co_await count_flow(*state, batch);
                }
                // The poll's trades reach the page's queue together, under one lock;
                // any other event goes after the trades before it, in order.
                std::vector<std::pair<std::string_view, std::string>> trade_events;
                trade_events.reserve(batch.size());
                const auto send_trades = [&] {
                    if (!trade_events.empty()) {
                        app->emit_together(std::move(trade_events));
                        trade_events.clear();
                    }
                };
                for (auto& message : batch) {
                    std::visit(Overloaded{
                                   [&](TradeUpdate& trade) {
                                       trade_events.emplace_back(events::trade_update, to_text(trade));
                                   },
                                   [&](ibkr::TradingHalt& halt) {
                                       state->halted.store(halt.halted);
                                       if (halt.halted) {
                                           log::gui().warn("Trading in {} halted", symbol);
                                       } else {
                                           log::gui().info("Trading in {} resumed", symbol);
                                       }
                                       send_trades();
                                       emit(app, events::trading_status, TradingStatusPayload{symbol, halt.halted});
                                   },
                                   [&](ibkr::StreamState& s) {
                                       reported_unavailable = !s.available;
                                       send_trades();
                                       emit_stream_status(app, "trades", s.available, s.code, s.message);
                                   },
                               },
                               message);
                }
                send_trades();
                continue;
            }
            case async::TryReceive::closed:
                // Time and sales would otherwise look merely quiet.
                if (!reported_unavailable) {
                    const std::string message = fmt::format("Time and sales stopped for {}", symbol);
                    emit_stream_status(app, "trades", false, 0, message);
                }
                co_return;
            case async::TryReceive::empty:
                break;
        }
        co_await wait_for(*bell, stop, trades);
    }
}

asio::awaitable<void> rtvolume_loop(AppHandle app, SharedState state, async::Receiver<ibkr::VolumeMessage> volume,
                                    async::WatchReceiver<bool> stop) {
    const auto bell = task_bell(stop, volume, co_await asio::this_coro::executor);
    std::vector<ibkr::VolumeMessage> batch;
    for (;;) {
        if (stop_requested(stop)) {
            co_return;
        }
        batch.clear();
        switch (volume.try_receive_some(batch, records_per_poll)) {
            case async::TryReceive::item: {
                // Each update replaces the one before, so of a run only the newest is stored.
                const RtVolumeUpdate* newest = nullptr;
                for (auto& message : batch) {
                    if (const auto* update = std::get_if<RtVolumeUpdate>(&message)) {
                        newest = update;
                    } else if (const auto* s = std::get_if<ibkr::StreamState>(&message)) {
                        emit_stream_status(app, "volume", s->available, s->code, s->message);
                    }
                }
                if (newest != nullptr) {
                    *co_await state->total_volume.lock() = newest->total_volume;
                    *co_await state->vwap.lock() = newest->vwap;
                }
                continue;
            }
            case async::TryReceive::closed:
                co_return;
            case async::TryReceive::empty:
                break;
        }
        co_await wait_for(*bell, stop, volume);
    }
}

}  // namespace

asio::awaitable<void> ibkr_background(AppHandle app, SharedState state, async::Receiver<ibkr::DepthMessage> depth,
                                      async::WatchReceiver<bool> stop) {
    const std::uint64_t session = state->session_id.load();
    co_await guarded("Market depth", depth_loop(app, state, std::move(depth), std::move(stop), session),
                     [&](const std::string& failure) {
                         spawn_end_session(app, state, session, fmt::format("Market depth failed: {}", failure));
                     });
}

asio::awaitable<void> ibkr_trades_background(AppHandle app, SharedState state, std::string symbol,
                                             async::Receiver<ibkr::TradeMessage> trades,
                                             async::WatchReceiver<bool> stop) {
    co_await guarded("Trade", trades_loop(app, state, symbol, std::move(trades), std::move(stop)),
                     [&](const std::string& failure) {
                         emit_stream_status(app, "trades", false, 0,
                                            fmt::format("Time and sales stopped for {}: {}", symbol, failure));
                     });
}

asio::awaitable<void> ibkr_rtvolume_background(AppHandle app, SharedState state,
                                               async::Receiver<ibkr::VolumeMessage> volume,
                                               async::WatchReceiver<bool> stop) {
    co_await guarded("RT Volume", rtvolume_loop(app, state, std::move(volume), std::move(stop)),
                     [&](const std::string& failure) {
                         emit_stream_status(app, "volume", false, 0, fmt::format("Volume and VWAP stopped: {}", failure));
                     });
}

asio::awaitable<void> ibkr_notice_background(AppHandle app, async::Receiver<ibkr::Notice> notices,
                                             async::WatchReceiver<bool> stop) {
    const auto bell = task_bell(stop, notices, co_await asio::this_coro::executor);
    ibkr::ConnectivityTracker tracker;
    std::vector<ibkr::Notice> batch;
    for (;;) {
        if (stop_requested(stop)) {
            co_return;
        }
        batch.clear();
        switch (notices.try_receive_some(batch, records_per_poll)) {
            case async::TryReceive::item:
                for (const auto& notice : batch) {
                    emit_tws_status(app, tracker, notice);
                }
                continue;
            case async::TryReceive::closed:
                co_return;
            case async::TryReceive::empty:
                break;
        }
        co_await wait_for(*bell, stop, notices);
    }
}

asio::awaitable<void> disconnect_inner(AppHandle app, SharedState state) {
    state->session_id.store(0);
    {
        auto sender = co_await state->shutdown_tx.lock();
        if (*sender) {
            (*sender)->send(true);
            sender->reset();
        }
    }
    co_await take_handle_and_join(state->depth_task);
    co_await take_handle_and_join(state->trades_task);
    co_await take_handle_and_join(state->rtvolume_task);
    co_await take_handle_and_join(state->notice_task);
    const bool feed_was_running = co_await stop_luld_task(state);
    if (feed_was_running) {
        // A cancelled feed task says nothing itself; the band must not outlive it.
        emit_luld_disconnected(app);
    }
    // Cancels every request at TWS and closes the socket now, so the client id and
    // the market-depth lines are free for the next session.
    std::shared_ptr<ibkr::Client> client;
    {
        auto guard = co_await state->client.lock();
        client = std::exchange(*guard, nullptr);
    }
    if (client) {
        client->close();
        co_await client->wait_closed();  // bounded by the client's close timeout
        state->recording->session_stopped("the session stopped");
    }
    state->halted.store(false);
    *co_await state->connected.lock() = false;
    *co_await state->total_volume.lock() = 0.0;
    *co_await state->vwap.lock() = 0.0;
}

asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol) {
    auto held = co_await state->connect_lock.lock();
    co_await disconnect_inner(app, state);
    // Every event of the stopped session is out; from here the page shows only this one.
    emit_session_starting(app, symbol);
    state->refresh_requested.store(false);
    *co_await state->book.lock() = L2Book(symbol);
    *co_await state->metrics.lock() = MetricsTracker();
    *co_await state->trade_flow.lock() = flow::TradeFlow(std::chrono::seconds(state->config.flow_window));
    *co_await state->symbol.lock() = symbol;
    *co_await state->company_info.lock() = std::nullopt;

    const auto ex = state->executor;
    auto [notice_tx, notice_rx] = async::make_channel<ibkr::Notice>(ex, notice_capacity);
    auto notice_sender = std::make_shared<async::Sender<ibkr::Notice>>(std::move(notice_tx));
    std::function<void(const ibkr::Notice&)> on_notice = [notice_sender](const ibkr::Notice& notice) {
        (void)notice_sender->try_send(notice);  // full only when nobody reads: the session is gone
    };
    state->recording->session_started(symbol);
    auto connected = co_await ibkr::connect(state->config, on_notice, state->recording);
    if (!connected) {
        const std::string error = fmt::format("IBKR connect failed: {}", connected.error());
        emit_session_error(app, symbol, error);
        co_return Error{error};
    }
    ibkr::SharedClient client = std::move(*connected);
    *co_await state->client.lock() = client;

    if (auto info = co_await ibkr::fetch_company_info(client, symbol)) {
        CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry), std::move(info->category)};
        *co_await state->company_info.lock() = payload;
        emit(app, events::company_info, payload);
    }

    const std::int32_t display = saturate_to_i32(*co_await state->depth.lock());
    const std::int32_t rows = std::max(display, state->config.ibkr_rows);
    *co_await state->ibkr_rows.lock() = rows;

    auto depth_rx = co_await ibkr::subscribe_depth(client, symbol, rows);
    auto trades_rx = co_await ibkr::subscribe_trades(client, symbol);
    auto volume_rx = co_await ibkr::subscribe_rtvolume(client, symbol);

    *co_await state->connected.lock() = true;
    emit(app, events::connection_status, ConnectionStatusPayload{true, symbol, rows});
    co_await set_main_title(app, fmt::format("{} Varnholt", symbol));

    auto [stop_tx, stop_rx] = async::make_watch<bool>(ex, false);
    auto trades_stop = stop_tx.subscribe();
    auto volume_stop = stop_tx.subscribe();
    auto notice_stop = stop_tx.subscribe();
    *co_await state->shutdown_tx.lock() = std::move(stop_tx);

    state->session_id.store(next_session_id.fetch_add(1));
    *co_await state->depth_task.lock() =
        async::spawn(ex, ibkr_background(app, state, std::move(depth_rx), std::move(stop_rx)));
    *co_await state->trades_task.lock() =
        async::spawn(ex, ibkr_trades_background(app, state, symbol, std::move(trades_rx), std::move(trades_stop)));
    *co_await state->rtvolume_task.lock() =
        async::spawn(ex, ibkr_rtvolume_background(app, state, std::move(volume_rx), std::move(volume_stop)));
    *co_await state->notice_task.lock() =
        async::spawn(ex, ibkr_notice_background(app, std::move(notice_rx), std::move(notice_stop)));

    if (*co_await state->luld_enabled.lock()) {
        co_await start_luld_task(app, state, symbol);
    }
    co_return Result<void>{};
}

asio::awaitable<void> shut_down(AppHandle app, SharedState state) {
    // Under the session-start lock, like a disconnect: a start in progress
    // ends first and is then stopped with the rest.
    auto held = co_await state->connect_lock.lock();
    co_await disconnect_inner(app, state);
    // A feed started while the session was ending is not the session's to stop.
    co_await stop_luld_task(state);
    log::gui().info("Session and LULD feed stopped");
}

void start_auto_connect(AppHandle app, SharedState state, std::optional<std::string> symbol) {
    if (!symbol) {
        return;
    }
    std::string normalised = normalise_symbol(*symbol);
    if (normalised.empty()) {
        return;
    }
    const auto ex = state->executor;
    asio::co_spawn(
        ex,
        [](AppHandle a, SharedState s, std::string sym) -> asio::awaitable<void> {
            auto result = co_await connect_inner(std::move(a), std::move(s), std::move(sym));
            if (!result) {
                log::gui().error("Auto-connect failed: {}", result.error());
            }
        }(std::move(app), std::move(state), std::move(normalised)),
        asio::detached);
}

}  // namespace varnholt::gui

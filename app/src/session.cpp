#include "varnholt_gui/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varnholt/log.hpp"
#include "varnholt_gui/luld.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto depth_interval = std::chrono::milliseconds(100);
// Rows applied under one holding of the book lock before the loop looks at the
// stop signal and the clock again.
constexpr std::size_t rows_per_lock = 64;
// Records the trade and RT Volume tasks take from their channels at once.
constexpr std::size_t records_per_poll = 256;

void emit(const AppHandle& app, const char* event, std::string json) {
    if (app.emit) {
        app.emit(event, std::move(json));
    }
}

void set_main_title(const AppHandle& app, std::string title) {
    if (app.has_window && app.set_title && app.has_window(main_window)) {
        (void)app.set_title(main_window, std::move(title));  // a failed title is cosmetic
    }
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

asio::awaitable<void> emit_depth_update(const AppHandle& app, AppState& state) {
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
    emit(app, events::depth_update, to_text(payload));
}

asio::awaitable<void> emit_connection_status(const AppHandle& app, AppState& state, bool connected) {
    ConnectionStatusPayload payload;
    payload.connected = connected;
    payload.symbol = *co_await state.symbol.lock();
    payload.ibkr_rows = *co_await state.ibkr_rows.lock();
    emit(app, events::connection_status, to_text(payload));
}

}  // namespace

asio::awaitable<void> ibkr_background(AppHandle app, SharedState state, async::Receiver<ibkr::DepthMessage> depth,
                                      async::WatchReceiver<bool> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    bool dirty = false;
    std::vector<ibkr::DepthMessage> rows;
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
            auto book = co_await state->book.lock();
            for (auto& message : rows) {
                if (auto* update = std::get_if<DepthUpdate>(&message)) {
                    book->apply(std::move(*update));
                } else {
                    book->reset();
                }
            }
            dirty = true;
            continue;
        }
        if (polled == async::TryReceive::closed) {
            log::gui().info("IBKR depth stream ended");
            *co_await state->connected.lock() = false;
            co_await emit_connection_status(app, *state, false);
            co_return;
        }

        const auto now = std::chrono::steady_clock::now();
        if (now >= next_tick) {
            // Missed ticks are skipped: stay on the 100 ms grid, never catch up.
            const auto behind = (now - next_tick) / depth_interval;
            next_tick += depth_interval * (behind + 1);
            const bool refresh = state->refresh_requested.exchange(false);
            if (refresh || dirty) {
                co_await emit_depth_update(app, *state);
                dirty = false;
            }
            continue;
        }

        timer.expires_at(next_tick);
        co_await (stop.wait_ready() || depth.wait_ready() ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
}

asio::awaitable<void> ibkr_trades_background(AppHandle app, async::Receiver<TradeUpdate> trades,
                                             async::WatchReceiver<bool> stop) {
    std::vector<TradeUpdate> batch;
    for (;;) {
        if (stop_requested(stop)) {
            co_return;
        }
        batch.clear();
        switch (trades.try_receive_some(batch, records_per_poll)) {
            case async::TryReceive::item:
                for (const auto& trade : batch) {
                    emit(app, events::trade_update, to_text(trade));
                }
                continue;
            case async::TryReceive::closed:
                co_return;
            case async::TryReceive::empty:
                break;
        }
        co_await (stop.wait_ready() || trades.wait_ready());
    }
}

asio::awaitable<void> ibkr_rtvolume_background(SharedState state, async::Receiver<RtVolumeUpdate> volume,
                                               async::WatchReceiver<bool> stop) {
    std::vector<RtVolumeUpdate> batch;
    for (;;) {
        if (stop_requested(stop)) {
            co_return;
        }
        batch.clear();
        switch (volume.try_receive_some(batch, records_per_poll)) {
            case async::TryReceive::item:
                // Each update replaces the one before, so of a run only the newest is stored.
                *co_await state->total_volume.lock() = batch.back().total_volume;
                *co_await state->vwap.lock() = batch.back().vwap;
                continue;
            case async::TryReceive::closed:
                co_return;
            case async::TryReceive::empty:
                break;
        }
        co_await (stop.wait_ready() || volume.wait_ready());
    }
}

asio::awaitable<void> disconnect_inner(AppHandle, SharedState state) {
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
    co_await stop_luld_task(state);
    *co_await state->connected.lock() = false;
    *co_await state->total_volume.lock() = 0.0;
    *co_await state->vwap.lock() = 0.0;
}

asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol) {
    auto held = co_await state->connect_lock.lock();
    co_await disconnect_inner(app, state);
    state->refresh_requested.store(false);
    *co_await state->book.lock() = L2Book(symbol);
    *co_await state->metrics.lock() = MetricsTracker();
    *co_await state->symbol.lock() = symbol;
    *co_await state->company_info.lock() = std::nullopt;

    auto connected = co_await ibkr::connect(state->config);
    if (!connected) {
        co_return Error{fmt::format("IBKR connect failed: {}", connected.error())};
    }
    ibkr::SharedClient client = std::move(*connected);

    if (auto info = co_await ibkr::fetch_company_info(client, symbol)) {
        CompanyInfoPayload payload{std::move(info->long_name), std::move(info->industry), std::move(info->category)};
        *co_await state->company_info.lock() = payload;
        emit(app, events::company_info, to_text(payload));
    }

    const std::int32_t display = saturate_to_i32(*co_await state->depth.lock());
    const std::int32_t rows = std::max(display, state->config.ibkr_rows);
    *co_await state->ibkr_rows.lock() = rows;

    auto depth_rx = co_await ibkr::subscribe_depth(client, symbol, rows);
    auto trades_rx = co_await ibkr::subscribe_trades(client, symbol);
    auto volume_rx = co_await ibkr::subscribe_rtvolume(client, symbol);

    *co_await state->connected.lock() = true;
    emit(app, events::connection_status, to_text(ConnectionStatusPayload{true, symbol, rows}));
    set_main_title(app, fmt::format("{} Varnholt", symbol));

    auto [stop_tx, stop_rx] = async::make_watch<bool>(state->executor, false);
    auto trades_stop = stop_tx.subscribe();
    auto volume_stop = stop_tx.subscribe();
    *co_await state->shutdown_tx.lock() = std::move(stop_tx);

    const auto ex = state->executor;
    *co_await state->depth_task.lock() =
        async::spawn(ex, ibkr_background(app, state, std::move(depth_rx), std::move(stop_rx)));
    *co_await state->trades_task.lock() =
        async::spawn(ex, ibkr_trades_background(app, std::move(trades_rx), std::move(trades_stop)));
    *co_await state->rtvolume_task.lock() =
        async::spawn(ex, ibkr_rtvolume_background(state, std::move(volume_rx), std::move(volume_stop)));

    if (*co_await state->luld_enabled.lock()) {
        co_await start_luld_task(app, state, symbol);
    }
    co_return Result<void>{};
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

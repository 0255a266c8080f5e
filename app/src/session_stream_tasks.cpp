// The trade, RT Volume and notice tasks: each drains its stream until the
// session stops and hands each batch over to the page or the shared state.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varnholt/async/drain.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/ibkr/connectivity.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt/overloaded.hpp"
#include "varnholt_gui/session_events.hpp"
#include "varnholt_gui/session_halt.hpp"
#include "varnholt_gui/session_tasks.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

// Records a task takes from its channel at once.
constexpr std::size_t records_per_poll = 256;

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

// Order flow (Flow box) and the map (Map box) classify the run against the
// same look at the book.
asio::awaitable<void> classify_trades(AppState& state, const std::vector<ibkr::TradeMessage>& batch, bool flow_on,
                                      bool map_on) {
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    {
        auto book = co_await state.book.lock();
        best_bid = book->best_bid();
        best_ask = book->best_ask();
    }
    if (map_on) {
        state.map.add_trades(batch, best_bid, best_ask);
    }
    if (flow_on) {
        const auto now = flow::Clock::now();
        auto trades = co_await state.trade_flow.lock();
        count_trades(*trades, batch, now, best_bid, best_ask);
    }
}

// The batch's trades reach the page's queue together, under one lock; a halt
// or a stream state goes after the trades before it, in order.
void emit_trades(const AppHandle& app, AppState& state, const std::string& symbol,
                 std::vector<ibkr::TradeMessage>& batch, bool& reported_unavailable) {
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
                       [&](TradeUpdate& trade) { trade_events.emplace_back(events::trade_update, to_text(trade)); },
                       [&](ibkr::TradingHalt& halt) {
                           send_trades();
                           const HaltSignal mark{HaltSignal::Source::trade_mark,
                                                 halt.halted ? HaltKind::halted : HaltKind::none};
                           apply_halt(app, state, symbol, mark);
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
}

asio::awaitable<void> hand_over_trades(const AppHandle& app, AppState& state, const std::string& symbol,
                                       std::vector<ibkr::TradeMessage>& batch, bool& reported_unavailable) {
    const bool flow_on = state.flow_enabled.load();
    const bool map_on = state.map.enabled();
    if (flow_on || map_on) {
        co_await classify_trades(state, batch, flow_on, map_on);
    }
    emit_trades(app, state, symbol, batch, reported_unavailable);
    state.alerts.on_trades(app, batch);
}

asio::awaitable<void> trades_loop(AppHandle app, SharedState state, std::string symbol,
                                  async::Receiver<ibkr::TradeMessage> trades, async::WatchReceiver<bool> stop) {
    bool reported_unavailable = false;
    const auto hand_over = [&](std::vector<ibkr::TradeMessage>& batch) {
        return hand_over_trades(app, *state, symbol, batch, reported_unavailable);
    };
    const auto end = co_await async::drain_until_stopped(trades, stop, records_per_poll, hand_over);
    // Time and sales would otherwise look merely quiet.
    if (end == async::Drained::closed && !reported_unavailable) {
        const std::string message = fmt::format("Time and sales stopped for {}", symbol);
        emit_stream_status(app, "trades", false, 0, message);
    }
}

// Each update replaces the one before, so of a batch only the newest is stored;
// halts and stream states go on in order.
asio::awaitable<void> hand_over_volume(const AppHandle& app, AppState& state, const std::string& symbol,
                                       const std::vector<ibkr::VolumeMessage>& batch) {
    const RtVolumeUpdate* newest = nullptr;
    for (const auto& message : batch) {
        if (const auto* update = std::get_if<RtVolumeUpdate>(&message)) {
            newest = update;
        } else if (const auto* halt = std::get_if<ibkr::HaltStatus>(&message)) {
            apply_halt(app, state, symbol, HaltSignal{HaltSignal::Source::halted_tick, halt->kind});
        } else if (const auto* s = std::get_if<ibkr::StreamState>(&message)) {
            emit_stream_status(app, "volume", s->available, s->code, s->message);
        }
    }
    if (newest != nullptr) {
        *co_await state.total_volume.lock() = newest->total_volume;
        *co_await state.vwap.lock() = newest->vwap;
    }
}

asio::awaitable<void> rtvolume_loop(AppHandle app, SharedState state, std::string symbol,
                                    async::Receiver<ibkr::VolumeMessage> volume, async::WatchReceiver<bool> stop) {
    const auto hand_over = [&](std::vector<ibkr::VolumeMessage>& batch) {
        return hand_over_volume(app, *state, symbol, batch);
    };
    co_await async::drain_until_stopped(volume, stop, records_per_poll, hand_over);
}

asio::awaitable<void> hand_over_notices(const AppHandle& app, AppState& state, ibkr::ConnectivityTracker& tracker,
                                        const std::vector<ibkr::Notice>& batch) {
    for (const auto& notice : batch) {
        const bool was_down = tracker.current().state != ibkr::Connectivity::State::ok;
        emit_tws_status(app, tracker, notice);
        const bool down = tracker.current().state != ibkr::Connectivity::State::ok;
        if (down != was_down) {
            state.alerts.on_tws_link(app, down, notice.message);
        }
    }
    state.tws_link_lost.store(tracker.current().state == ibkr::Connectivity::State::lost);
    co_return;
}

}  // namespace

asio::awaitable<void> trades_task(AppHandle app, SharedState state, std::string symbol,
                                  async::Receiver<ibkr::TradeMessage> trades, async::WatchReceiver<bool> stop) {
    const auto stopped = [&](const std::string& failure) {
        emit_stream_status(app, "trades", false, 0, fmt::format("Time and sales stopped for {}: {}", symbol, failure));
    };
    co_await async::guarded(log::gui(), "Trade", trades_loop(app, state, symbol, std::move(trades), std::move(stop)),
                            stopped);
}

asio::awaitable<void> rtvolume_task(AppHandle app, SharedState state, std::string symbol,
                                    async::Receiver<ibkr::VolumeMessage> volume, async::WatchReceiver<bool> stop) {
    const auto stopped = [&](const std::string& failure) {
        emit_stream_status(app, "volume", false, 0, fmt::format("Volume and VWAP stopped: {}", failure));
    };
    co_await async::guarded(log::gui(), "RT Volume",
                            rtvolume_loop(app, state, symbol, std::move(volume), std::move(stop)), stopped);
}

asio::awaitable<void> notice_task(AppHandle app, SharedState state, async::Receiver<ibkr::Notice> notices,
                                  async::WatchReceiver<bool> stop) {
    ibkr::ConnectivityTracker tracker;
    const auto hand_over = [&](std::vector<ibkr::Notice>& batch) {
        return hand_over_notices(app, *state, tracker, batch);
    };
    co_await async::drain_until_stopped(notices, stop, records_per_poll, hand_over);
}

}  // namespace varnholt::gui

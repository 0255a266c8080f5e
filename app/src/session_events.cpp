/*
 * Builds the payloads the page receives and emits them: ladder, order flow, stream, trading and
 * connection states. A ladder update copies the book under its lock, computes the rest from that
 * copy and, when order flow is kept, sends flow and ladder in one call. Between ladders
 * emit_flow_if_changed sends the flow alone, marked with the update count of the ladder last
 * shown. The state's locks are taken one at a time, each released before the next is awaited.
 */
#include "varnholt_gui/session_events.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::gui {

namespace {

// Order flow of the levels just aggregated (plain: no co_await while building).
void refresh_flow(flow::BookFlow& book_flow, const flow::TradeFlow& trades, const DepthUpdatePayload& depth_payload,
                  std::size_t depth, std::uint32_t window, FlowUpdatePayload& out) {
    const auto now = flow::Clock::now();
    book_flow.refresh(now, depth_payload.bids, depth_payload.asks, depth, trades, out.flow);
    // Ties the flow to the ladder it was computed from, as both events carry the same count.
    out.update_count = depth_payload.update_count;
    out.window = window;
}

}  // namespace

boost::asio::awaitable<void> set_main_title(AppHandle app, std::string title) {
    // The label is named: GCC 12 mis-destroys temporaries around co_await.
    std::string label(main_window);
    (void)co_await app->set_title(std::move(label), std::move(title));
}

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

void emit_trading_status(const AppHandle& app, const std::string& symbol, HaltKind kind) {
    const TradingStatusPayload payload{symbol, kind != HaltKind::none, std::string(to_string(kind))};
    emit(app, events::trading_status, payload);
}

void emit_tws_status(const AppHandle& app, ibkr::ConnectivityTracker& tracker, const ibkr::Notice& notice) {
    // The tracker returns a value only for notices that change its state, so other notices send
    // nothing.
    if (auto changed = tracker.on_notice(notice.code, notice.message)) {
        emit(app, events::tws_status, TwsStatusPayload{ibkr::to_string(changed->state), changed->code, changed->message});
    }
}

boost::asio::awaitable<std::uint64_t> emit_depth_update(const AppHandle& app, AppState& state,
                                                        flow::BookFlow* book_flow) {
    // The depth is read once and used for both sides and for the flow, so a change made during
    // this coroutine takes effect with the next ladder.
    const std::size_t depth = *co_await state.depth.lock();
    DepthUpdatePayload payload;
    {
        // Levels, best prices and count are read under one holding of the lock, so they describe
        // the same moment of the book.
        auto book = co_await state.book.lock();
        payload.bids = L2Book::aggregate(book->bids(), depth, true);
        payload.asks = L2Book::aggregate(book->asks(), depth, false);
        payload.best_bid = book->best_bid();
        payload.best_ask = book->best_ask();
        payload.update_count = book->update_count();
    }
    // Needs both sides: a bid of 10.00 and an ask of 10.03 give 0.03, while a one-sided or empty
    // book leaves the spread unset here.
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
    // Without order flow the ladder goes out alone. The returned count is what the caller later
    // passes to emit_flow_if_changed.
    if (book_flow == nullptr) {
        emit(app, events::depth_update, payload);
        co_return payload.update_count;
    }
    FlowUpdatePayload flow_payload;
    {
        auto trades = co_await state.trade_flow.lock();
        // Old trades leave the window before the flow is computed. The change mark is then taken
        // and ignored, because this update already sends the flow and the next
        // emit_flow_if_changed should not repeat it.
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

boost::asio::awaitable<void> emit_flow_if_changed(const AppHandle& app, AppState& state, flow::BookFlow& book_flow,
                                                  std::uint64_t update_count) {
    if (!book_flow.refreshed()) {
        co_return;  // nothing shown with flow yet: the next refresh sends it
    }
    // One time serves the marks, the trades and the view, so all three are cut off at the same
    // instant.
    const auto now = flow::Clock::now();
    const bool marks_ended = book_flow.expire(now);
    FlowUpdatePayload flow_payload;
    {
        auto trades = co_await state.trade_flow.lock();
        trades->expire(now);
        // take_changed stands first so that it runs even when marks have ended. The other way
        // round, short-circuiting would leave the mark set and cause one more event at a later
        // call.
        if (!trades->take_changed() && !marks_ended) {
            co_return;
        }
        book_flow.view(now, *trades, flow_payload.flow);
    }
    // The count comes from the caller, not from the book, which may have moved on since the ladder
    // was shown.
    flow_payload.update_count = update_count;
    flow_payload.window = state.config.flow_window;
    emit(app, events::flow_update, flow_payload);
}

boost::asio::awaitable<void> show_disconnected(AppHandle app, AppState& state, std::optional<std::string> reason) {
    ConnectionStatusPayload payload;
    payload.connected = false;
    payload.symbol = *co_await state.symbol.lock();
    payload.ibkr_rows = *co_await state.ibkr_rows.lock();
    emit(app, events::connection_status, payload);
    // A stop asked for by the user passes no reason and shows no error. With a reason, the error
    // follows the connection status, and a symbol never set is sent as an empty string.
    if (reason) {
        emit_session_error(app, payload.symbol.value_or(std::string{}), *reason);
    }
    std::string title("Varnholt");
    co_await set_main_title(app, std::move(title));
}

}  // namespace varnholt::gui

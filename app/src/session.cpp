// The market session's life cycle: starting one for a symbol, stopping it on
// request, when the window closes, or when it ended by itself.
#include "varnholt_gui/session.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "varnholt/async/task.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt_gui/luld.hpp"
#include "varnholt_gui/session_events.hpp"
#include "varnholt_gui/session_halt.hpp"
#include "varnholt_gui/session_tasks.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

// TWS sends a handful of connectivity notices an hour; the queue only has to
// hold those that arrive before the session's tasks run.
constexpr std::size_t notice_capacity = 256;

std::atomic<std::uint64_t> next_session_id{1};

std::int32_t saturate_to_i32(std::uint64_t value) {
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(value);
}

// Runs as its own task under connect_lock, so it never interleaves with a
// session start, and only while no newer session exists. Everything of the
// session stops before the page hears of it, so no trade of it follows
// "Disconnected".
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
    co_await show_disconnected(app, *state, std::move(reason));
}

}  // namespace

void end_session_later(const AppHandle& app, const SharedState& state, std::uint64_t session, std::string reason) {
    async::spawn_detached(state->executor, end_session(app, state, session, std::move(reason)));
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
    co_await async::abort_and_join(state->depth_task);
    co_await async::abort_and_join(state->trades_task);
    co_await async::abort_and_join(state->rtvolume_task);
    co_await async::abort_and_join(state->notice_task);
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
    {
        // A new session starts with no halt.
        std::string symbol;
        {
            auto guard = co_await state->symbol.lock();
            symbol = guard->value_or(std::string{});
        }
        const HaltSignal ended{HaltSignal::Source::session_end, HaltKind::none};
        apply_halt(app, *state, symbol, ended);
    }
    *co_await state->connected.lock() = false;
    *co_await state->total_volume.lock() = 0.0;
    *co_await state->vwap.lock() = 0.0;
}

asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol) {
    auto held = co_await state->connect_lock.lock();
    // Cleared before the start's answer goes out, and on any way out.
    struct StartUnderWay {
        std::atomic<bool>& flag;
        explicit StartUnderWay(std::atomic<bool>& f) : flag(f) { flag.store(true); }
        ~StartUnderWay() { flag.store(false); }
        StartUnderWay(const StartUnderWay&) = delete;
        StartUnderWay& operator=(const StartUnderWay&) = delete;
    } under_way(state->session_starting);
    co_await disconnect_inner(app, state);
    // Every event of the stopped session is out; from here the page shows only this one.
    emit_session_starting(app, symbol);
    state->refresh_requested.store(false);
    *co_await state->book.lock() = L2Book(symbol);
    *co_await state->metrics.lock() = MetricsTracker();
    *co_await state->trade_flow.lock() = flow::TradeFlow(std::chrono::seconds(state->config.flow_window));
    *co_await state->symbol.lock() = symbol;
    *co_await state->company_info.lock() = std::nullopt;
    state->map.start_session();
    state->alerts.start_session(app, symbol);
    state->tws_link_lost.store(false);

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
        state->session_starting.store(false);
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
    state->session_starting.store(false);
    emit(app, events::connection_status, ConnectionStatusPayload{true, symbol, rows});
    co_await set_main_title(app, fmt::format("{} Varnholt", symbol));
    state->alerts.on_connected(app);

    auto [stop_tx, stop_rx] = async::make_watch<bool>(ex, false);
    auto trades_stop = stop_tx.subscribe();
    auto volume_stop = stop_tx.subscribe();
    auto notice_stop = stop_tx.subscribe();
    *co_await state->shutdown_tx.lock() = std::move(stop_tx);

    const std::uint64_t session = next_session_id.fetch_add(1);
    state->session_id.store(session);
    *co_await state->depth_task.lock() =
        async::spawn(ex, depth_task(app, state, session, std::move(depth_rx), std::move(stop_rx)));
    *co_await state->trades_task.lock() =
        async::spawn(ex, trades_task(app, state, symbol, std::move(trades_rx), std::move(trades_stop)));
    *co_await state->rtvolume_task.lock() =
        async::spawn(ex, rtvolume_task(app, state, symbol, std::move(volume_rx), std::move(volume_stop)));
    *co_await state->notice_task.lock() =
        async::spawn(ex, notice_task(app, state, std::move(notice_rx), std::move(notice_stop)));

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

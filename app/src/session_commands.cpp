// The commands that start, stop and reshape the market session and the LULD feed.
#include <algorithm>
#include <limits>

#include "varnholt_gui/commands.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt_gui/luld.hpp"
#include "varnholt_gui/session.hpp"
#include "varnholt_gui/session_events.hpp"

namespace varnholt::gui {

namespace {

constexpr std::int32_t rows_headroom = 5;
// The map's pane beside the ladder and time and sales: a plot of at least 400
// pixels with its price axis.
constexpr int map_pane_width = 480;

std::size_t display_depth(std::uint64_t requested) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(requested, min_display_depth));
}

}  // namespace

boost::asio::awaitable<Result<void>> connect_command(AppHandle app, SharedState state, std::string symbol,
                                                     std::uint64_t depth) {
    std::string normalised = normalise_symbol(symbol);
    if (normalised.empty()) {
        co_return Error{"Symbol cannot be empty"};
    }
    *co_await state->depth.lock() = display_depth(depth);
    co_return co_await connect_inner(std::move(app), std::move(state), std::move(normalised));
}

boost::asio::awaitable<Result<void>> disconnect_command(AppHandle app, SharedState state) {
    // Under the session-start lock, so a session that is ending by itself or a
    // start in progress never interleaves its events with this stop.
    auto held = co_await state->connect_lock.lock();
    co_await disconnect_inner(app, state);
    co_await show_disconnected(app, *state, std::nullopt);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> set_depth_command(AppHandle app, SharedState state, std::uint64_t depth) {
    const std::size_t d = display_depth(depth);
    *co_await state->depth.lock() = d;
    state->refresh_requested.store(true);

    // Compared in 32 bits like the row count itself; a depth beyond that range
    // saturates instead of wrapping.
    constexpr auto max32 = std::numeric_limits<std::int32_t>::max();
    const std::int64_t d32 = std::min<std::uint64_t>(d, max32);
    const std::int64_t rows = *co_await state->ibkr_rows.lock();
    if (rows < d32 || rows - d32 >= rows_headroom) {
        *co_await state->ibkr_rows.lock() = static_cast<std::int32_t>(std::min<std::int64_t>(d32 + rows_headroom, max32));
        auto symbol = *co_await state->symbol.lock();
        if (symbol) {
            auto restarted = co_await connect_inner(std::move(app), std::move(state), *symbol);
            if (!restarted) {
                // The page fires this command without awaiting it; the session-error
                // event shows the failure there, the log keeps it.
                log::gui().error("Depth restart for {} failed: {}", *symbol, restarted.error());
            }
            co_return restarted;
        }
    }
    co_return Result<void>{};
}

boost::asio::awaitable<ViewStatePayload> get_view_state_command(SharedState state) {
    ViewStatePayload payload;
    payload.luld_enabled = *co_await state->luld_enabled.lock();
    payload.luld_connected = state->luld_connected.load();
    const HaltKind halt = state->halt.kind();
    payload.halted = halt != HaltKind::none;
    payload.halt_kind = std::string(to_string(halt));
    payload.flow_enabled = state->flow_enabled.load();
    payload.map_enabled = state->map.enabled();
    payload.recording = state->recording->status().recording;
    payload.sound_enabled = state->alerts.sound_enabled();
    payload.alert_levels = state->alerts.levels().levels;
    payload.alerts = state->alerts.recent();
    // The symbol is set by the first session start and kept from then on.
    const auto symbol = *co_await state->symbol.lock();
    if (!symbol && !state->command_line_notice.empty()) {
        payload.command_line_notice = state->command_line_notice;
    }
    co_return payload;
}

boost::asio::awaitable<Result<void>> set_recording_command(SharedState state, bool recording) {
    if (!recording) {
        state->recording->stop("stopped by the trader");
        co_return Result<void>{};
    }
    // The file opens on the recording's own thread; recording-status tells the
    // page when it is open or why it could not start.
    const auto symbol = *co_await state->symbol.lock();
    state->recording->start(symbol.value_or(""));
    co_return Result<void>{};
}

boost::asio::awaitable<void> set_flow_enabled_command(SharedState state, bool enabled) {
    // A fresh window either way: switched on it must not mix in trades from
    // before the pause; switched off it frees what it held.
    {
        auto trades = co_await state->trade_flow.lock();
        *trades = flow::TradeFlow(std::chrono::seconds(state->config.flow_window));
    }
    state->flow_enabled.store(enabled);
    // The depth task sends the ladder and its flow at the next tick, book changed or not.
    if (enabled) {
        state->refresh_requested.store(true);
    }
}

boost::asio::awaitable<void> set_map_enabled_command(AppHandle app, SharedState state, bool enabled) {
    state->map.set_enabled(enabled);
    // Named label: GCC 12 mis-destroys temporaries around co_await.
    std::string label(main_window);
    const int extra = enabled ? map_pane_width : 0;
    const Result<void> widened = co_await app->set_extra_width(std::move(label), extra);
    if (!widened) {
        log::gui().warn("The window could not make room for the map: {}", widened.error());
    }
}

boost::asio::awaitable<MapHistoryPayload> map_history_command(SharedState state, std::int64_t to, std::int64_t count,
                                                              std::int64_t column_ms) {
    co_return state->map.history(to, count, column_ms);
}

boost::asio::awaitable<Result<void>> set_luld_enabled_command(AppHandle app, SharedState state, bool enabled) {
    *co_await state->luld_enabled.lock() = enabled;
    if (!enabled) {
        co_await stop_luld_task(state);
        emit_luld_disconnected(app);
        co_return Result<void>{};
    }
    if (!*co_await state->connected.lock()) {
        co_return Result<void>{};
    }
    auto symbol = *co_await state->symbol.lock();
    if (!symbol) {
        co_return Result<void>{};
    }
    co_await stop_luld_task(state);
    co_await start_luld_task(std::move(app), std::move(state), std::move(*symbol));
    co_return Result<void>{};
}

}  // namespace varnholt::gui

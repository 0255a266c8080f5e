#pragma once
// The commands the page can call and the dispatcher the shell hands
// every page call to. Runs on the async runtime, never on the GTK thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "varnholt/result.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/command_args.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

namespace commands {
inline constexpr const char* connect = "connect";
inline constexpr const char* disconnect = "disconnect";
inline constexpr const char* set_depth = "set_depth";
inline constexpr const char* set_stats_visible = "set_stats_visible";
inline constexpr const char* set_always_on_top = "set_always_on_top";
inline constexpr const char* set_luld_enabled = "set_luld_enabled";
inline constexpr const char* get_state = "get_state";
inline constexpr const char* close_window = "close_window";
inline constexpr const char* get_view_state = "get_view_state";
inline constexpr const char* set_flow_enabled = "set_flow_enabled";
inline constexpr const char* set_recording = "set_recording";
inline constexpr const char* set_map_enabled = "set_map_enabled";
inline constexpr const char* map_history = "map_history";
inline constexpr const char* toggle_price_alert = "toggle_price_alert";
inline constexpr const char* set_sound_enabled = "set_sound_enabled";
}  // namespace commands

// --- handlers -------------------------------------------------------------

// Holds seven locks together, in the order symbol, connected, depth,
// ibkr_rows, company_info, stats_visible, always_on_top.
boost::asio::awaitable<StatePayload> get_state_command(SharedState state);
boost::asio::awaitable<void> set_stats_visible_command(SharedState state, bool visible);
// Stores the wish first; a failing window call is reported but the wish stays.
boost::asio::awaitable<Result<void>> set_always_on_top_command(AppHandle app, SharedState state, bool enabled);
boost::asio::awaitable<Result<void>> close_window_command(AppHandle app);

// The session's commands (the market session implements them).
boost::asio::awaitable<Result<void>> connect_command(AppHandle app, SharedState state, std::string symbol,
                                                     std::uint64_t depth);
boost::asio::awaitable<Result<void>> disconnect_command(AppHandle app, SharedState state);
boost::asio::awaitable<Result<void>> set_depth_command(AppHandle app, SharedState state, std::uint64_t depth);
boost::asio::awaitable<Result<void>> set_luld_enabled_command(AppHandle app, SharedState state, bool enabled);
// What a freshly loaded page needs beyond get_state: the LULD wish and feed, a
// halt, the boxes, and the alerts (Sound box, levels set, the latest five).
boost::asio::awaitable<ViewStatePayload> get_view_state_command(SharedState state);
// Switches order flow on or off for the run; on, it starts afresh (empty window)
// and the next ladder refresh carries it.
boost::asio::awaitable<void> set_flow_enabled_command(SharedState state, bool enabled);
// Starts (in a new file) or stops the recording and answers at once; a
// recording-status event follows that says where it goes or why it could not start.
boost::asio::awaitable<Result<void>> set_recording_command(SharedState state, bool recording);

// Switches the map on or off for the run; either way its history starts empty,
// and while off nothing of it is kept or computed. The window is widened for
// the map's pane while it is on (a window that cannot be is logged, no error).
boost::asio::awaitable<void> set_map_enabled_command(AppHandle app, SharedState state, bool enabled);
// The map's columns up to `to` (ms since the epoch), at most `count` of
// `column_ms` each (or coarser where the history is), oldest first.
boost::asio::awaitable<MapHistoryPayload> map_history_command(SharedState state, std::int64_t to, std::int64_t count,
                                                              std::int64_t column_ms);

// Sets a price alert at `price` for the running symbol, or takes it away when
// one is set there; gives the levels now set (alert-levels says the same).
// Fails without a running session.
boost::asio::awaitable<Result<AlertLevelsPayload>> toggle_price_alert_command(AppHandle app, SharedState state,
                                                                            double price);
// The Sound box, for the run: alerts play their sound only while it is on.
void set_sound_enabled_command(SharedState state, bool enabled);

// --- the table --------------------------------------------------------------

// Decodes its arguments, then runs the handler. The result is JSON (null for nothing).
using Command = std::function<boost::asio::awaitable<Result<Json>>(AppHandle app, SharedState state,
                                                                   nlohmann::json args)>;
using CommandTable = std::map<std::string, Command, std::less<>>;

const CommandTable& command_table();

// Runs one page call given as the JSON text of [command name, argument object]
// and gives the JSON text of its result, or the error text for the page.
boost::asio::awaitable<Result<std::string>> dispatch_call(AppHandle app, SharedState state, std::string call_json);

}  // namespace varnholt::gui

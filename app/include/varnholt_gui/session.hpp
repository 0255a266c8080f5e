#pragma once
// The market session: the broker streams of one symbol carried into the shared
// state and out to the page as events. All of it runs on the async runtime.
// Its tasks are in session_tasks.hpp, its events in session_events.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

inline constexpr std::size_t min_display_depth = 10;

// Trims Unicode white space at both ends and upper-cases with the full Unicode mapping.
std::string normalise_symbol(std::string_view text);

// Starts a session for an upper-case, non-empty symbol, stopping any running
// one first; "IBKR connect failed: {}" when TWS cannot be reached.
boost::asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol);
// Stops the running session (if any) and the LULD task, and closes the session's
// TWS connection; never fails. Emits only luld-connection-status false when a
// feed task was running.
boost::asio::awaitable<void> disconnect_inner(AppHandle app, SharedState state);

// The window is closing: stops the session (under connect_lock, after a start
// in progress), closes its TWS connection, and stops the LULD task.
boost::asio::awaitable<void> shut_down(AppHandle app, SharedState state);

// Called once by the setup hook (GTK thread): when a symbol was given on the
// command line, starts the session for it as its own task and returns at once.
void start_auto_connect(AppHandle app, SharedState state, std::optional<std::string> symbol);

// A session that ended by itself (its depth stream ended, its connection was
// lost, a task failed): stops it and tells the page why, as a task of its own,
// unless a newer session than `session` runs by then.
void end_session_later(const AppHandle& app, const SharedState& state, std::uint64_t session, std::string reason);

}  // namespace varnholt::gui

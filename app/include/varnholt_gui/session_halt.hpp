#pragma once
// The one place where the session's trading halt changes: the state, its log
// line and the trading-status event. Whatever else must follow a halt's start
// or end (alerts) hooks on here.
#include <string>

#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/halt_state.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// A change of kind logs a WARN naming the new halt ("Trading in AAPL halted",
// "Trading in AAPL paused (LULD)") or an INFO at its end ("Trading in AAPL
// resumed"), and sends trading-status. The session's end clears the halt
// silently: the page clears with the next session-starting or disconnect.
void apply_halt(const AppHandle& app, AppState& state, const std::string& symbol, HaltSignal signal);

}  // namespace varnholt::gui

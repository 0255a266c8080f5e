#pragma once
// The market session: ties the broker streams to the book and emits events.
#include <optional>
#include <string>

#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// Called once by the setup hook (GTK thread): when a symbol was given on the
// command line, starts the session for it as its own task and returns at once.
void start_auto_connect(AppHandle app, SharedState state, std::optional<std::string> symbol);

}  // namespace varnholt::gui

#pragma once
// Start-up, the composition root: logger, options, the window shell, the
// command table and the setup hook; then the main loop until the window is closed.
#include <optional>
#include <string>

#include "varnholt_gui/alert_sink.hpp"
#include "varnholt_gui/config.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// --help and --version print their text and return at once. Otherwise does not
// return while the window is open. When it closes (or SIGINT or SIGTERM closes
// it), the session, the LULD feed and the runtime stop in that order, then the
// window goes and this returns.
void run(int argc, const char* const* argv);

// The setup hook's work (GTK thread): the state from the options, the window's
// status when the command line was ignored, and the automatic session start
// when a symbol was given. `registered` is the managed state slot: a state
// already there stays and the new one is dropped.
// `alerts` is the desktop's side of the alerts (none: the window only).
void setup_app(const AppHandle& app, const boost::asio::any_io_executor& executor, const CommandLine& command_line,
               SharedState& registered, std::shared_ptr<AlertSink> alerts = nullptr);

}  // namespace varnholt::gui

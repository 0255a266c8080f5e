/*
 * Passes a halt signal to the shared halt state and turns each change that comes back into a log
 * line, a trading status event and an alert.
 */
#include "varnholt_gui/session_halt.hpp"

#include "varnholt_gui/log.hpp"
#include "varnholt_gui/session_events.hpp"

namespace varnholt::gui {

void apply_halt(const AppHandle& app, AppState& state, const std::string& symbol, HaltSignal signal) {
    state.halt.apply(signal, [&](const HaltChange& change) {
        // A change that comes from the session ending stops here: no log line, event or alert
        // follows it.
        if (change.source == HaltSignal::Source::session_end) {
            return;
        }
        switch (change.to) {
            case HaltKind::halted:
                log::gui().warn("Trading in {} halted", symbol);
                break;
            case HaltKind::paused:
                log::gui().warn("Trading in {} paused (LULD)", symbol);
                break;
            case HaltKind::none:
                log::gui().info("Trading in {} resumed", symbol);
                break;
        }
        emit_trading_status(app, symbol, change.to);
        // The window's words for the halt.
        state.alerts.on_halt(app, change.to != HaltKind::none, change.to == HaltKind::paused ? "PAUSED (LULD)" : "HALTED");
    });
}

}  // namespace varnholt::gui

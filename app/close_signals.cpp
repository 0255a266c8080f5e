#include "close_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

namespace {

std::string_view signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

CloseSignals::CloseSignals(std::function<void()> close, std::function<bool()> closing)
    : close_(std::move(close)), closing_(std::move(closing)) {
    // GLib's handler only wakes the main loop; on_signal runs there.
    watches_[0].signal = SIGINT;
    watches_[1].signal = SIGTERM;
    for (auto& watch : watches_) {
        watch.owner = this;
        // A signal ignored from the start stays ignored: a background job of a
        // script (scripts/run) ignores the terminal's Ctrl+C, and its script
        // stops it with SIGTERM instead.
        struct sigaction inherited {};
        if (sigaction(watch.signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        watch.source = g_unix_signal_add(watch.signal, &CloseSignals::on_signal, &watch);
    }
}

CloseSignals::~CloseSignals() {
    // The last source of a signal gone, GLib puts its default action back.
    for (const auto& watch : watches_) {
        if (watch.source != 0) {
            g_source_remove(watch.source);
        }
    }
}

int CloseSignals::on_signal(void* data) {
    const auto* watch = static_cast<const Watch*>(data);
    watch->owner->received(watch->signal);
    return G_SOURCE_CONTINUE;
}

void CloseSignals::received(int signal) {
    if (asked_ || closing_()) {
        // Asked twice: whatever the closing still waits for is given up.
        log::gui().warn("{} while closing; ending at once", signal_name(signal));
        log::gui().flush();
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        std::_Exit(128 + signal);  // not reached: the default action of both ends the process
    }
    asked_ = true;
    log::gui().info("{} received; closing the window", signal_name(signal));
    close_();
}

}  // namespace varnholt::gui

#pragma once
// What the back end needs of the desktop for an alert: a notification and,
// while the Sound box is on, a sound. The shell implements it (libnotify and
// the desktop's sound theme); tests record the calls.
#include <optional>

#include "varnholt/alerts/alert.hpp"
#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

class AlertSink {
public:
    virtual ~AlertSink() = default;

    // Any thread; returns at once: the desktop's calls run elsewhere, and a
    // notification service that is slow, hung or missing never holds up the
    // caller. `sound`: which one to play, none while the Sound box is off.
    virtual void show(const AlertPayload& alert, std::optional<alerts::Sound> sound) = 0;
};

}  // namespace varnholt::gui

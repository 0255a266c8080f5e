#pragma once
// Alerts on the desktop: a notification through the freedesktop notification
// service (libnotify) and a sound from the desktop's sound theme (libcanberra).
// No GTK type appears here.
#include <memory>
#include <string>

#include "varnholt_gui/alert_sink.hpp"

namespace varnholt::shell {

// The sink runs every libnotify and canberra call on a thread of its own: a
// notification is a synchronous D-Bus call that can wait 25 s on a hung
// service, and must hold up neither the GTK thread nor the runtime. A service
// that is missing or fails is logged once (WARN); the window's alert line shows
// every alert regardless. Alerts that pile up behind a hung service are bounded:
// the oldest waiting is dropped.
std::shared_ptr<gui::AlertSink> make_desktop_alerts(std::string app_name, std::string icon);

}  // namespace varnholt::shell

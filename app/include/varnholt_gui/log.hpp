#pragma once
// The desktop program's logger, beside the general ones of varnholt/log.hpp.
#include "varnholt/log.hpp"

namespace varnholt::log {

// Target of the program's own lines; start-up also names the program by it.
inline constexpr const char* gui_target = "varnholt_gui";

// Logger of the desktop application (target "varnholt_gui").
spdlog::logger& gui();

}  // namespace varnholt::log

/*
 * Looks up the GUI's logger on first use and keeps it.
 */
#include "varnholt_gui/log.hpp"

namespace varnholt::log {

spdlog::logger& gui() {
    static const std::shared_ptr<spdlog::logger> logger = target(gui_target);
    return *logger;
}

}  // namespace varnholt::log

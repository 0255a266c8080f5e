/*
 * Maps a HaltKind to a fixed lowercase word; a value outside the listed cases also gives "none".
 */
#include "varnholt/halt.hpp"

namespace varnholt {

std::string_view to_string(HaltKind kind) noexcept {
    switch (kind) {
        case HaltKind::halted:
            return "halted";
        case HaltKind::paused:
            return "paused";
        case HaltKind::none:
            break;
    }
    return "none";
}

}  // namespace varnholt

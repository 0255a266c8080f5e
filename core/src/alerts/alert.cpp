/*
 * Gives each alert kind a fixed lowercase word; a value outside the listed kinds comes out as
 * "level".
 */
#include "varnholt/alerts/alert.hpp"

namespace varnholt::alerts {

const char* to_string(Kind kind) {
    switch (kind) {
        case Kind::level: return "level";
        case Kind::halt: return "halt";
        case Kind::luld: return "luld";
        case Kind::print: return "print";
        case Kind::connection: return "connection";
    }
    return "level";
}

}  // namespace varnholt::alerts

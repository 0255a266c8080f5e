#pragma once
// The program's command line. Parsing is all or nothing: any problem, a request
// for help included, silently gives every default.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/ibkr/link.hpp"
#include "varnholt/map/history.hpp"

namespace varnholt::gui {

// How the web view draws: `gpu` is WebKit's default (hardware GL, DMA-BUF), `software`
// the path that is cheapest without a GPU; `automatic` lets the program choose at start.
enum class RenderPath : std::uint8_t { automatic, gpu, software };

// The broker link's settings (host, port, client id) are the base, so the
// session hands them to the link as they are.
struct Args : ibkr::LinkSettings {
    // TWS / IB Gateway on this machine, or the simulated gateway.
    Args() : LinkSettings{"127.0.0.1", 30401, 1100} {}

    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 10;
    std::size_t depth = 15;
    std::string luld_ws_url = "ws://127.0.0.1:30402/api/ws/luld";
    bool luld_enabled = false;
    RenderPath render_path = RenderPath::automatic;
    // Order flow (shown while the Flow box is on): traded volume per price over
    // this many seconds, and a level or venue row is large at this many times
    // the median size of the levels shown.
    std::uint32_t flow_window = 60;
    double flow_large = 3.0;
    std::string record;  // --record FILE: record from the start (empty: not)
    // Minutes of the map's history kept (while the Map box is on).
    std::int32_t map_minutes = map::default_minutes;

    friend bool operator==(const Args&, const Args&) = default;
};

inline constexpr std::uint32_t max_flow_window = 3600;
inline constexpr double min_flow_large = 1.0;
inline constexpr double max_flow_large = 1000.0;

// "auto", "gpu" or "software"; nullopt for anything else.
std::optional<RenderPath> parse_render_path(std::string_view text);

// argv[0] is the program name.
Args parse_args(int argc, const char* const* argv);
Args parse_args(const std::vector<std::string>& argv);

}  // namespace varnholt::gui

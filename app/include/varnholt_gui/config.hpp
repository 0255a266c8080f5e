#pragma once
// The program's command line. Parsing is all or nothing: any problem gives every
// default, and says which problem it was so the program can tell the trader.
// --help and --version are requests, answered with their text.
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
    // Alerts: the last trade within this many percent of a LULD limit, and a
    // print of at least this many shares (none: no print alerts).
    double alert_luld = 1.0;
    std::optional<std::int64_t> alert_print;

    friend bool operator==(const Args&, const Args&) = default;
};

inline constexpr std::uint32_t max_flow_window = 3600;
inline constexpr double min_flow_large = 1.0;
inline constexpr double max_flow_large = 1000.0;
inline constexpr double min_alert_luld = 0.1;
inline constexpr double max_alert_luld = 20.0;
inline constexpr std::int64_t max_alert_print = 1'000'000'000;

// "auto", "gpu" or "software"; nullopt for anything else.
std::optional<RenderPath> parse_render_path(std::string_view text);

enum class CommandLineRequest : std::uint8_t { run, help, version };

struct CommandLine {
    // Every default unless the whole command line was read.
    Args args;
    CommandLineRequest request = CommandLineRequest::run;
    // Why the command line was ignored, in a user's words ("unknown option
    // --prot"); empty when it was read.
    std::string problem;
    // What --help or --version prints (the usage, "varnholt 0.1.0").
    std::string output;
};

// Parses without printing anything. argv[0] is the program name.
CommandLine parse_args(int argc, const char* const* argv);
CommandLine parse_args(const std::vector<std::string>& argv);

// The WARN line and window status for an ignored command line: "Command line
// ignored (unknown option --prot); starting with all defaults". Empty when the
// command line was read.
std::string ignored_command_line_text(const CommandLine& command_line);

}  // namespace varnholt::gui

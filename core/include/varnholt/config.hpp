#pragma once
// Command-line options. Parsing is all or nothing: any problem, a request for
// help included, silently gives every default.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnholt {

struct Args {
    std::optional<std::string> symbol;
    // TWS / IB Gateway on this machine, or the simulated gateway.
    std::string host = "127.0.0.1";
    std::uint16_t port = 30401;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::size_t depth = 15;
    std::string luld_ws_url = "ws://127.0.0.1:30402/api/ws/luld";
    bool luld_enabled = false;

    friend bool operator==(const Args&, const Args&) = default;
};

// argv[0] is the program name.
Args parse_args(int argc, const char* const* argv);
Args parse_args(const std::vector<std::string>& argv);

}  // namespace varnholt

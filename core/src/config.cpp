/*
 * Fills an Args value from the command line: CLI11 overwrites the fields whose options are given,
 * and the others keep the defaults that Args starts with. The vector overload only builds a
 * pointer array and passes it to the argc/argv overload, so both follow the same rules. A parse
 * error discards what was already stored, so no half-filled result comes back.
 */
#include "varnholt/config.hpp"

#include <CLI/CLI.hpp>

namespace varnholt {

Args parse_args(int argc, const char* const* argv) {
    Args args;
    std::string symbol;
    CLI::App app{"Level II market depth viewer", "varnholt"};
    auto* positional =
        app.add_option("SYMBOL", symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted");
    app.add_option("--host", args.host, "IBKR host")->option_text("HOST");
    // CLI11 would wrap a negative text around into an unsigned field.
    app.add_option("--port", args.port, "IBKR port")->option_text("PORT")->check(CLI::NonNegativeNumber);
    app.add_option("--client-id", args.client_id, "IBKR client ID")->option_text("CLIENT_ID");
    app.add_option("--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
        ->option_text("IBKR_ROWS");
    app.add_option("--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->option_text("DEPTH")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--luld-ws-url", args.luld_ws_url,
                   "Keelwater API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->option_text("LULD_WS_URL");
    app.add_flag("--luld-enabled", args.luld_enabled, "Enable LULD price band display on startup");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error&) {
        // Every problem, a request for help included, gives all defaults and prints nothing.
        return Args{};
    }
    // The symbol goes through a local, so leaving it out keeps args.symbol as Args initialised it.
    if (positional->count() > 0) {
        args.symbol = symbol;
    }
    return args;
}

Args parse_args(const std::vector<std::string>& argv) {
    // These pointers borrow from argv's strings. CLI11 skips the first element as the program
    // name.
    std::vector<const char*> pointers;
    pointers.reserve(argv.size());
    for (const auto& arg : argv) {
        pointers.push_back(arg.c_str());
    }
    return parse_args(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace varnholt

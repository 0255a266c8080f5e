#include "varnholt_gui/config.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>

namespace varnholt::gui {

namespace {

constexpr std::string_view luld_flag = "--luld-enabled";

// Base-10 digits only, with a leading '-' only where T is signed: no '+',
// spaces, "0x" or octal reading of leading zeros (all of which CLI11's own
// strtoll-based conversion accepts), and the value must fit T.
template <class T>
bool read_decimal(std::string_view text, T& out) {
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out, 10);
    return error == std::errc{} && stop == end;
}

// A numeric option read by read_decimal; a bad value is a parse error like any other.
template <class T>
CLI::Option* add_decimal(CLI::App& app, const std::string& name, T& target, const std::string& help) {
    return app.add_option_function<std::string>(
        name,
        [name, &target](const std::string& text) {
            if (!read_decimal(text, target)) {
                throw CLI::ConversionError(name, text);
            }
        },
        help);
}

// Digits with at most one decimal point between digits ("3", "2.5"): no sign,
// exponent, spaces, "inf" or "nan", which std::from_chars and CLI11 would read.
bool read_plain_fraction(std::string_view text, double& out) {
    const auto point = text.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (point == std::string_view::npos ? !digits(text)
                                        : !digits(text.substr(0, point)) || !digits(text.substr(point + 1))) {
        return false;
    }
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out, std::chars_format::fixed);
    return error == std::errc{} && stop == end;
}

// CLI11 lets a flag take a value after '=' ("--luld-enabled=no", "=yes", "=0"),
// which the option set does not allow. Words after "--" are positional.
bool flag_given_a_value(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return false;
        }
        if (arg.size() > luld_flag.size() && arg.starts_with(luld_flag) && arg[luld_flag.size()] == '=') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<RenderPath> parse_render_path(std::string_view text) {
    if (text == "auto") {
        return RenderPath::automatic;
    }
    if (text == "gpu") {
        return RenderPath::gpu;
    }
    if (text == "software") {
        return RenderPath::software;
    }
    return std::nullopt;
}

Args parse_args(int argc, const char* const* argv) {
    if (flag_given_a_value(argc, argv)) {
        return Args{};
    }
    Args args;
    std::string symbol;
    CLI::App app{"Level II market depth viewer", "varnholt"};
    auto* positional =
        app.add_option("SYMBOL", symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted");
    app.add_option("--host", args.host, "IBKR host")->option_text("HOST");
    add_decimal(app, "--port", args.port, "IBKR port")->option_text("PORT");
    add_decimal(app, "--client-id", args.client_id, "IBKR client ID")->option_text("CLIENT_ID");
    add_decimal(app, "--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
        ->option_text("IBKR_ROWS");
    add_decimal(app, "--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->option_text("DEPTH");
    app.add_option("--luld-ws-url", args.luld_ws_url,
                   "Keelwater API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->option_text("LULD_WS_URL");
    app.add_flag(std::string(luld_flag), args.luld_enabled, "Enable LULD price band display on startup");
    app.add_option_function<std::string>(
           "--render-path",
           [&args](const std::string& text) {
               auto path = parse_render_path(text);
               if (!path) {
                   throw CLI::ConversionError("--render-path", text);
               }
               args.render_path = *path;
           },
           "How the window draws: auto (the default), gpu or software")
        ->option_text("auto|gpu|software");
    app.add_option("--record", args.record, "Record what TWS and the LULD feed send to FILE (an existing file is refused)")
        ->option_text("FILE");
    app.add_option_function<std::string>(
           "--flow-window",
           [&args](const std::string& text) {
               std::uint32_t seconds = 0;
               if (!read_decimal(text, seconds) || seconds < 1 || seconds > max_flow_window) {
                   throw CLI::ConversionError("--flow-window", text);
               }
               args.flow_window = seconds;
           },
           "Seconds of traded volume shown per price with Flow on (1 to 3600, default 60)")
        ->option_text("SECONDS");
    app.add_option_function<std::string>(
           "--flow-large",
           [&args](const std::string& text) {
               double factor = 0.0;
               if (!read_plain_fraction(text, factor) || factor < min_flow_large || factor > max_flow_large) {
                   throw CLI::ConversionError("--flow-large", text);
               }
               args.flow_large = factor;
           },
           "With Flow on, a level or venue row is large at K times the median level size (1 to 1000, default 3)")
        ->option_text("K");
    app.add_option_function<std::string>(
           "--map-minutes",
           [&args](const std::string& text) {
               std::int32_t minutes = 0;
               if (!read_decimal(text, minutes) || minutes < map::min_minutes || minutes > map::max_minutes) {
                   throw CLI::ConversionError("--map-minutes", text);
               }
               args.map_minutes = minutes;
           },
           "Minutes of the map's history kept, for scrolling back (1 to 390, default 60)")
        ->option_text("MINUTES");
    try {
        app.parse(argc, argv);
    } catch (const CLI::Error&) {
        // Every problem, a request for help included, gives all defaults and prints nothing.
        return Args{};
    }
    if (positional->count() > 0) {
        args.symbol = symbol;
    }
    return args;
}

Args parse_args(const std::vector<std::string>& argv) {
    std::vector<const char*> pointers;
    pointers.reserve(argv.size());
    for (const auto& arg : argv) {
        pointers.push_back(arg.c_str());
    }
    return parse_args(static_cast<int>(pointers.size()), pointers.data());
}

}  // namespace varnholt::gui

/*
 * Reads the command line into a CommandLine that holds the options, a help or version text, or a
 * problem. parse_args first scans for a form CLI11 would wrongly accept, then lets CLI11 run
 * callbacks that fill a local Args, and last looks at the words left over. It is all or nothing:
 * the first problem found drops the partly filled Args, and the caller gets defaults with a
 * message. Numbers go through stricter readers than CLI11's own, which report through BadValue so
 * that they leave the parse like its other errors.
 */
#include "varnholt_gui/config.hpp"

#include <charconv>
#include <memory>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "varnholt/record/format.hpp"

namespace varnholt::gui {

namespace {

// Shared by the scan, the registration and the message, so the three cannot disagree on the
// spelling.
constexpr std::string_view luld_flag = "--luld-enabled";

// A value the option does not take; what() is the problem in a user's words.
class BadValue : public CLI::ParseError {
public:
    // With "--port" and "7x" the text is: bad value '7x' for --port.
    BadValue(const std::string& option, const std::string& value)
        : CLI::ParseError(fmt::format("bad value '{}' for {}", value, option), CLI::ExitCodes::ConversionError) {}
};

// Base-10 digits only, with a leading '-' only where T is signed: no '+',
// spaces, "0x" or octal reading of leading zeros (all of which CLI11's own
// strtoll-based conversion accepts), and the value must fit T.
template <class T>
bool read_decimal(std::string_view text, T& out) {
    // Both tests are needed: from_chars reads "12x" as 12 without an error, and only the stop
    // position shows the leftover. Empty text and a value too large for T, such as 70000 for 16
    // bits, come back as errors. After "12x" the 12 is already in out, so callers must not use out
    // when this returns false.
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out, 10);
    return error == std::errc{} && stop == end;
}

// A numeric option read by read_decimal; a bad value is a parse error like any other.
template <class T>
CLI::Option* add_decimal(CLI::App& app, const std::string& name, T& target, const std::string& help) {
    // Asking for a std::string makes CLI11 hand over the raw text instead of converting it. The
    // lambda runs later, during the parse, so it keeps its own copy of the name, while target is a
    // reference that must outlive the parse.
    return app.add_option_function<std::string>(
        name,
        [name, &target](const std::string& text) {
            if (!read_decimal(text, target)) {
                throw BadValue(name, text);
            }
        },
        help);
}

// Digits with at most one decimal point between digits ("3", "2.5"): no sign,
// exponent, spaces, "inf" or "nan", which std::from_chars and CLI11 would read.
bool read_plain_fraction(std::string_view text, double& out) {
    // Each side of the first point must be non-empty digits. "2.5" splits into "2" and "5"; ".5"
    // and "5." fail on an empty side, and "1.2.3" fails because "2.3" still holds a point.
    const auto point = text.find('.');
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (point == std::string_view::npos ? !digits(text)
                                        : !digits(text.substr(0, point)) || !digits(text.substr(point + 1))) {
        return false;
    }
    const char* const end = text.data() + text.size();
    // After the digit check, what can still fail here is a number outside the range of double.
    const auto [stop, error] = std::from_chars(text.data(), end, out, std::chars_format::fixed);
    return error == std::errc{} && stop == end;
}

// CLI11 lets a flag take a value after '=' ("--luld-enabled=no", "=yes", "=0"),
// which the option set does not allow. Words after "--" are positional.
bool flag_given_a_value(int argc, const char* const* argv) {
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return false;
        }
        // The size test comes first so that the index after the flag's name is inside the word.
        // "--luld-enabled=no" matches, while the bare flag and a longer name such as
        // "--luld-enabled-x" are left to CLI11.
        if (arg.size() > luld_flag.size() && arg.starts_with(luld_flag) && arg[luld_flag.size()] == '=') {
            return true;
        }
    }
    return false;
}

// Each option's default after its help text, taken from the option itself, so
// --help never drifts from what the program does.
class HelpWithDefaults : public CLI::Formatter {
public:
    // The value's name only: CLI11 would add its type and "=default" too.
    std::string make_option_opts(const CLI::Option* option) const override {
        // An option without its own value name, such as SYMBOL, gets nothing after its name.
        return option->get_option_text().empty() ? std::string() : " " + option->get_option_text();
    }
    std::string make_option_desc(const CLI::Option* option) const override {
        std::string text = CLI::Formatter::make_option_desc(option);
        // Options that set no default text keep CLI11's description as it is.
        if (!option->get_default_str().empty()) {
            text += " (default: " + option->get_default_str() + ")";
        }
        return text;
    }
};

// CLI11's own wording for a missing or repeated value names the option before
// a colon ("--port: 1 required TEXT missing"); anything else is passed on as it came.
std::string argument_problem(const CLI::App& app, const CLI::ArgumentMismatch& e) {
    // For "--port: 1 required TEXT missing" the part before the colon is "--port", a known option,
    // and the result is "--port needs a value". The lookup keeps a message that merely contains a
    // colon from being cut at the wrong place.
    const std::string_view what = e.what();
    const auto colon = what.find(':');
    const std::string name(what.substr(0, colon));
    if (colon == std::string_view::npos || app.get_option_no_throw(name) == nullptr) {
        return std::string(what);
    }
    // These tests depend on CLI11's wording. If it changes, the raw message is returned, which is
    // less friendly but still reported.
    if (what.find("missing") != std::string_view::npos) {
        return name + " needs a value";
    }
    if (what.find("At Most") != std::string_view::npos) {
        return name + " given more than once";
    }
    return std::string(what);
}

// The words CLI11 did not take: unknown options first, then symbols beyond the
// first. "--" only separates options from the symbol.
std::string extras_problem(const std::vector<std::string>& extras, const std::string& symbol) {
    // Sorted into two lists so that unknown options win whatever the order. With symbol ABAT and
    // the extras "XYZ" and "--foo=1", the answer is "unknown option --foo"; the value is cut off
    // at '='. With "XYZ" alone it is "more than one symbol: ABAT XYZ".
    std::vector<std::string> options;
    std::vector<std::string> words;
    for (const auto& extra : extras) {
        if (extra == "--") {
            continue;
        }
        if (extra.starts_with('-')) {
            options.push_back(extra.substr(0, extra.find('=')));
        } else {
            words.push_back(extra);
        }
    }
    if (!options.empty()) {
        return fmt::format("unknown option{} {}", options.size() > 1 ? "s" : "", fmt::join(options, " "));
    }
    if (!words.empty()) {
        return fmt::format("more than one symbol: {} {}", symbol, fmt::join(words, " "));
    }
    // Empty text means no problem; parse_args tests for it.
    return {};
}

// Starts from a fresh CommandLine and sets the problem alone, so no option read before the error
// gets through.
CommandLine ignored(std::string problem) {
    CommandLine result;
    result.problem = std::move(problem);
    return result;
}

}  // namespace

// The match is exact and case-sensitive. Other text gives nullopt instead of falling back to
// automatic, so that the option can reject it as a bad value.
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

CommandLine parse_args(int argc, const char* const* argv) {
    // Has to run before the parse, because CLI11 would take the value without complaint. It also
    // comes before help: "--luld-enabled=no --help" reports the problem.
    if (flag_given_a_value(argc, argv)) {
        return ignored(std::string(luld_flag) + " takes no value");
    }
    const Args defaults;
    Args args;
    std::string symbol;
    // Declared after args and symbol because its options hold references to them and must not
    // outlive them.
    CLI::App app{"Level II market depth viewer", "varnholt"};
    app.formatter(std::make_shared<HelpWithDefaults>());
    app.get_formatter()->column_width(36);
    app.footer("Values are given as --port 7497 or --port=7497. A command line with any problem starts the program "
               "with all defaults and says why in the log and in the window.");
    // Help and version first: their callbacks then run before any value is checked.
    app.set_help_flag();
    // The exception leaves app.parse and is turned into the help text in the catch block below.
    app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); }, "Print this help and exit");
    app.set_version_flag("--version", "varnholt " + std::string(record::program_version()),
                         "Print the version and exit");
    // Words CLI11 does not know are kept and reported, not thrown.
    app.allow_extras();
    // Kept so that count() can later tell whether a symbol was given.
    auto* positional =
        app.add_option("SYMBOL", symbol, "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted")
            ->default_str("none");
    // Here and below, default_str sets just the text shown in help. The value used when an option
    // is absent is the one args already holds, so the two must be kept equal.
    app.add_option("--host", args.host, "IBKR host")->option_text("HOST")->default_str(defaults.host);
    add_decimal(app, "--port", args.port, "IBKR port")
        ->option_text("PORT")
        ->default_str(std::to_string(defaults.port));
    add_decimal(app, "--client-id", args.client_id, "IBKR client ID")
        ->option_text("CLIENT_ID")
        ->default_str(std::to_string(defaults.client_id));
    add_decimal(app, "--ibkr-rows", args.ibkr_rows, "Number of depth rows to request from IBKR")
        ->option_text("IBKR_ROWS")
        ->default_str(std::to_string(defaults.ibkr_rows));
    add_decimal(app, "--depth", args.depth, "Initial display depth (runtime-adjustable with +/- keys)")
        ->option_text("DEPTH")
        ->default_str(std::to_string(defaults.depth));
    app.add_option("--luld-ws-url", args.luld_ws_url,
                   "Keelwater API LULD WebSocket URL (ws://host:port/api/ws/luld)")
        ->option_text("LULD_WS_URL")
        ->default_str(defaults.luld_ws_url);
    app.add_flag(std::string(luld_flag), args.luld_enabled, "Enable LULD price band display on startup")
        ->default_str(defaults.luld_enabled ? "on" : "off");
    app.add_option_function<std::string>(
           "--render-path",
           [&args](const std::string& text) {
               auto path = parse_render_path(text);
               if (!path) {
                   throw BadValue("--render-path", text);
               }
               args.render_path = *path;
           },
           "How the window draws: auto, gpu or software")
        ->option_text("auto|gpu|software")
        ->default_str("auto");
    app.add_option("--record", args.record, "Record what TWS and the LULD feed send to FILE (an existing file is refused)")
        ->option_text("FILE")
        ->default_str("none");
    app.add_option_function<std::string>(
           "--flow-window",
           [&args](const std::string& text) {
               // Read into a local and stored only after the range check. The unsigned type
               // already refuses "-5"; "0" is read and then fails the lower bound.
               std::uint32_t seconds = 0;
               if (!read_decimal(text, seconds) || seconds < 1 || seconds > max_flow_window) {
                   throw BadValue("--flow-window", text);
               }
               args.flow_window = seconds;
           },
           "Seconds of traded volume shown per price with Flow on (1 to 3600)")
        ->option_text("SECONDS")
        ->default_str(std::to_string(defaults.flow_window));
    app.add_option_function<std::string>(
           "--flow-large",
           [&args](const std::string& text) {
               double factor = 0.0;
               // Both limits are accepted. The reader's refusal of "nan" matters here: NaN
               // compares false with either limit and would pass as in range.
               if (!read_plain_fraction(text, factor) || factor < min_flow_large || factor > max_flow_large) {
                   throw BadValue("--flow-large", text);
               }
               args.flow_large = factor;
           },
           "With Flow on, a level or venue row is large at K times the median level size (1 to 1000)")
        ->option_text("K")
        ->default_str(fmt::format("{}", defaults.flow_large));
    app.add_option_function<std::string>(
           "--map-minutes",
           [&args](const std::string& text) {
               std::int32_t minutes = 0;
               // The type is signed, so "-5" is read as a number and it is the lower bound that
               // refuses it.
               if (!read_decimal(text, minutes) || minutes < map::min_minutes || minutes > map::max_minutes) {
                   throw BadValue("--map-minutes", text);
               }
               args.map_minutes = minutes;
           },
           "Minutes of the map's history kept, for scrolling back (1 to 390)")
        ->option_text("MINUTES")
        ->default_str(std::to_string(defaults.map_minutes));
    app.add_option_function<std::string>(
           "--alert-luld",
           [&args](const std::string& text) {
               double percent = 0.0;
               // The number stays in percent: "0.5" is stored as 0.5, not as 0.005.
               if (!read_plain_fraction(text, percent) || percent < min_alert_luld || percent > max_alert_luld) {
                   throw BadValue("--alert-luld", text);
               }
               args.alert_luld = percent;
           },
           "Alert when the last trade comes within PCT percent of a LULD limit (0.1 to 20)")
        ->option_text("PCT")
        ->default_str(fmt::format("{}", defaults.alert_luld));
    app.add_option_function<std::string>(
           "--alert-print",
           [&args](const std::string& text) {
               std::int64_t shares = 0;
               // Zero is refused, so it is no way to switch the alert off; what help calls "off"
               // is had by leaving the option out.
               if (!read_decimal(text, shares) || shares < 1 || shares > max_alert_print) {
                   throw BadValue("--alert-print", text);
               }
               args.alert_print = shares;
           },
           "Alert on a print of at least N shares (1 to 1000000000)")
        ->option_text("N")
        ->default_str("off");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        CommandLine help;
        help.request = CommandLineRequest::help;
        help.output = app.help();
        return help;
    } catch (const CLI::CallForVersion& e) {
        CommandLine version;
        version.request = CommandLineRequest::version;
        version.output = std::string(e.what()) + "\n";
        return version;
    } catch (const BadValue& e) {
        return ignored(e.what());
    } catch (const CLI::ArgumentMismatch& e) {
        return ignored(argument_problem(app, e));
    } catch (const CLI::Error& e) {
        return ignored(e.what());
    }
    // Reached only when the parse itself succeeded, so a bad value is reported ahead of an unknown
    // option.
    if (auto problem = extras_problem(app.remaining(), symbol); !problem.empty()) {
        return ignored(std::move(problem));
    }
    // Without a symbol word args.symbol keeps its default instead of being set to an empty string.
    if (positional->count() > 0) {
        args.symbol = symbol;
    }
    CommandLine read;
    read.args = std::move(args);
    return read;
}

// The pointers borrow from argv, which outlives the call. The first element must be the program
// name, as in main; an option placed there would be skipped.
CommandLine parse_args(const std::vector<std::string>& argv) {
    std::vector<const char*> pointers;
    pointers.reserve(argv.size());
    for (const auto& arg : argv) {
        pointers.push_back(arg.c_str());
    }
    return parse_args(static_cast<int>(pointers.size()), pointers.data());
}

// Gives empty text when there is nothing to report. Otherwise it reads, for example: Command line
// ignored (--port needs a value); starting with all defaults.
std::string ignored_command_line_text(const CommandLine& command_line) {
    if (command_line.problem.empty()) {
        return {};
    }
    return "Command line ignored (" + command_line.problem + "); starting with all defaults";
}

}  // namespace varnholt::gui

// varnholt-replay: looks into session recordings (.vrec) and takes them apart.
//   info FILE            header, duration, counts per record kind and TWS message
//   export FILE DIR      depth rows, trades and LULD bands as CSV files
//   cut FILE OUT         a time range into a new recording
//   frames FILE OUT      the frames TWS sent, length-prefixed as on the wire
//   map FILE OUT.png     the map of resting size and trades over time, as a picture
// Exit codes: 0 done, 1 unreadable or damaged recording (or unwritable output), 2 bad arguments.
#include "map_command.hpp"
#include "replay_tool.hpp"
#include "varnholt/record/format.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace {

using varnholt::record::TimeSpec;

// "HH:MM:SS[.fff]" (UTC time of day) or "+[[H:]M:]S[.fff]" (offset from the first record).
std::optional<TimeSpec> time_option(const std::string& text, const char* name) {
    // An option that was not given leaves its text empty. The nullopt passes that on, so cut and
    // map can tell "no start or end asked for" from a time.
    if (text.empty()) return std::nullopt;
    auto when = varnholt::record::parse_time_spec(text);
    // CLI::ValidationError is a kind of CLI::ParseError, so a bad time thrown from here ends in
    // the ParseError handler in main and leaves with exit_bad_arguments, like any other wrong
    // argument.
    if (!when) {
        throw CLI::ValidationError(name, "'" + text +
                                             "' is no time: give a UTC time of day HH:MM:SS[.fff] or an offset from "
                                             "the first record such as +90, +1:30 or +0:01:30.5");
    }
    return when;
}

}  // namespace

// Describes the five commands to the parser, lets it fill the locals below, then calls the one
// function for the command given; what that function returns is the exit code.
int main(int argc, char** argv) {
    namespace tool = varnholt::replay_tool;
    CLI::App app{
        "varnholt-replay: looks into Varnholt session recordings (.vrec files, written by varnholt --record) and\n"
        "takes them apart. To watch one in the window: VARNHOLT_REPLAY=FILE scripts/run (or varnholt-sim --replay).\n"
        "Exit codes: 0 done, 1 unreadable or damaged recording (or output not writable), 2 bad arguments."};
    // Exactly one command per run: none at all, or a second one, is a parse error. The chain of
    // tests after the parse relies on this.
    app.require_subcommand(1);
    app.set_version_flag("--version", "varnholt-replay " + std::string(varnholt::record::program_version()),
                         "Print the version and exit");

    // The parser keeps references to these, so they must live until parse has run. Several
    // commands bind the same variable (FILE goes to file in all five), which works because only
    // one command is parsed per run.
    std::string file, dir, out_file, from_text, to_text;
    bool symbol_only = false;
    bool force = false;

    auto* info = app.add_subcommand("info", "Header, duration, counts per record kind and per TWS message id");
    info->add_option("FILE", file, "The recording")->required();
    info->add_flag("--symbol", symbol_only, "Print only the recorded symbol");

    auto* exp = app.add_subcommand(
        "export", "depth.csv (MARKET_DEPTH/MARKET_DEPTH_L2 rows), trades.csv (TICK_BY_TICK Last/AllLast) and luld.csv "
                  "(LULD bands) in DIR, each row with its receive time");
    exp->add_option("FILE", file, "The recording")->required();
    exp->add_option("DIR", dir, "Folder for the CSV files (created if missing)")->required();
    exp->add_flag("--force", force, "Replace CSV files already in DIR");

    auto* cut = app.add_subcommand(
        "cut", "The records from --from up to --to into a new recording OUT (same header). Times are UTC times of "
               "day HH:MM:SS[.fff] on the date of the first record (a --to before --from is on the next day), or "
               "offsets from the first record: +SECONDS, +M:SS, +H:MM:SS. The requests, contract details and last "
               "LULD band before --from are kept, so the cut replays on its own; the book then fills from the "
               "rows after --from.");
    cut->add_option("FILE", file, "The recording")->required();
    cut->add_option("OUT", out_file, "The new recording")->required();
    cut->add_option("--from", from_text, "Start (default: the first record)");
    cut->add_option("--to", to_text, "End, not included (default: the last record)");
    cut->add_flag("--force", force, "Replace OUT if it exists");

    auto* frames = app.add_subcommand(
        "frames", "The frames TWS sent, in order, into OUT as they came on the wire (each payload after its 4-byte "
                  "big-endian length), for other TWS API clients and tools; prints the server version they were "
                  "sent at");
    frames->add_option("FILE", file, "The recording")->required();
    frames->add_option("OUT", out_file, "The stream file")->required();
    frames->add_flag("--force", force, "Replace OUT if it exists");

    // Width and height are filled by the parser directly; from and to are set after it, once their
    // texts have been turned into times.
    tool::MapOptions map_options;
    // There is no --force here, unlike for the other commands that write: map never replaces a
    // file.
    auto* map_cmd = app.add_subcommand(
        "map", "The map of the recording as a PNG picture OUT: resting size by price and time (bright = much), the "
               "best bid and ask, trades as circles (green bought, red sold, grey unknown), the LULD band, halts "
               "hatched and gaps left empty, with UTC times. --from and --to as for cut. OUT must not exist.");
    map_cmd->add_option("FILE", file, "The recording")->required();
    map_cmd->add_option("OUT", out_file, "The picture (PNG)")->required();
    map_cmd->add_option("--from", from_text, "Start (default: the first record)");
    map_cmd->add_option("--to", to_text, "End, not included (default: the last record)");
    // The range in the help text is not checked by the parser but by draw_map, which also leaves
    // with exit_bad_arguments.
    map_cmd->add_option("--width", map_options.width, "Width in pixels, 200 to 8000 (default 1200)");
    map_cmd->add_option("--height", map_options.height, "Height in pixels, 150 to 8000 (default 600)");

    // Looks at the first word before the parser does, so that a mistyped command such as "inof" is
    // named together with the real ones. Words with a leading dash go on to the parser, since
    // --help and --version are valid there.
    if (argc > 1) {
        const std::string first = argv[1];
        if (!first.empty() && first[0] != '-' && first != "info" && first != "export" && first != "cut" &&
            first != "frames" && first != "map") {
            std::cerr << "varnholt-replay: unknown command '" << first
                      << "' (the commands are info, export, cut, frames and map)\n";
            return tool::exit_bad_arguments;
        }
    }
    try {
        app.parse(argc, argv);
        // A subcommand tests true once it was parsed.
        if (*info) return tool::info(file, std::cout, std::cerr, symbol_only);
        if (*exp) return tool::export_csv(file, dir, force, std::cout, std::cerr);
        if (*frames) return tool::frames(file, out_file, force, std::cout, std::cerr);
        // Only cut and map have --from and --to, so the texts are read after the other three
        // commands have returned.
        const auto from = time_option(from_text, "--from");
        const auto to = time_option(to_text, "--to");
        if (*map_cmd) {
            map_options.from = from;
            map_options.to = to;
            return tool::map(file, out_file, map_options, std::cout, std::cerr);
        }
        // No test is needed for cut: one of the five commands was required, and the other four
        // have returned by now.
        return tool::cut(file, out_file, from, to, force, std::cout, std::cerr);
    } catch (const CLI::CallForHelp& e) {
        // Help and version requests arrive as exceptions derived from CLI::ParseError. Their
        // handlers must stand before the one for ParseError, or --help would be reported as an
        // error with exit code 2. app.exit prints the text and gives 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "varnholt-replay: " << e.what() << "\n" << "Run varnholt-replay --help for the commands.\n";
        return tool::exit_bad_arguments;
    } catch (const std::exception& e) {
        // Whatever else a command throws is reported as one line and counts as a file problem, so
        // no exception leaves main.
        std::cerr << "varnholt-replay: " << e.what() << "\n";
        return tool::exit_bad_file;
    }
}

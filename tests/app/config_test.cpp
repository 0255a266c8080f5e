/*
 * Tests the command-line parser from two sides: which settings come out of a list of words, and
 * what text comes with them when the words are refused. Most tests share one path: a table of
 * cases is built, the program name is put in front of a case's words, parse_args runs, and the
 * result is compared with an expected value. The rule behind most rows is all or nothing, so one
 * bad word must leave args equal to Args{}. The later tests cover the problem text, help and
 * version requests, the usage text and the default values.
 */
#include "varnholt_gui/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace varnholt::gui {

// Readable failures instead of the object's bytes.
void PrintTo(const Args& a, std::ostream* os) {
    *os << "{symbol=" << (a.symbol ? "\"" + *a.symbol + "\"" : "none") << " host=" << a.host << " port=" << a.port
        << " client_id=" << a.client_id << " ibkr_rows=" << a.ibkr_rows << " depth=" << a.depth
        << " luld_ws_url=" << a.luld_ws_url << " luld_enabled=" << a.luld_enabled << " flow_window=" << a.flow_window
        << " flow_large=" << a.flow_large << " map_minutes=" << a.map_minutes << "}";
}

namespace {

// The defaults with some fields changed.
Args defaults_with(const std::function<void(Args&)>& change) {
    // A row built from here follows any later change of a default, so the table does not pin the
    // default numbers; DefaultValues does that.
    Args args;
    change(args);
    return args;
}

// Runs each row through parse_args and compares the whole Args. Several refused rows also carry a
// valid word, such as ABAT or --depth 20: a parser that kept the good parts would then differ from
// Args{}, so these rows show that nothing survives.
TEST(ParseArgs, DefaultsAndAllOrNothing) {
    Args with_symbol;
    with_symbol.symbol = "ABAT";
    Args custom;
    // The symbol is expected exactly as typed; parsing must not turn msft into capitals.
    custom.symbol = "msft";
    custom.host = "10.0.0.5";
    custom.port = 7497;
    // Negative on purpose: in the blank form the word "-3" has to be read as the value of
    // --client-id, not as another option.
    custom.client_id = -3;
    custom.ibkr_rows = 30;
    custom.depth = 5;
    custom.luld_ws_url = "wss://feed.example/api/ws/luld";
    custom.luld_enabled = true;
    // The flag does not consume the word after it, so "true" is left as the only positional and
    // becomes the symbol. With ABAT on the line as well there would be two positionals, and that
    // row expects Args{}.
    Args just_flag;
    just_flag.symbol = "true";
    just_flag.luld_enabled = true;

    // argv holds only the words after the program name, which the loop adds. The name serves the
    // failure trace alone.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Args expected;
    };
    // Limits are tested from both sides: port 65535 passes and 65536 fails, flow window 3600 and
    // 3601, map minutes 390 and 391. When a range changes, both rows have to move together. The
    // Args objects above are copied in as the table is built, so they must be complete by now.
    const std::vector<Case> cases = {
        {"no arguments", {}, Args{}},
        {"a single positional word", {"ABAT"}, with_symbol},
        {"every option, blank and equals forms",
         {"msft", "--host", "10.0.0.5", "--port=7497", "--client-id", "-3", "--ibkr-rows=30", "--depth", "5",
          "--luld-ws-url", "wss://feed.example/api/ws/luld", "--luld-enabled"},
         custom},
        {"port out of range drops everything", {"ABAT", "--depth", "30", "--port", "70000"}, Args{}},
        {"flag takes no value: the word becomes the symbol", {"--luld-enabled", "true"}, just_flag},
        {"flag value plus a symbol is two positionals", {"ABAT", "--luld-enabled", "true"}, Args{}},
        {"help gives defaults", {"ABAT", "--help"}, Args{}},
        {"unknown option gives defaults", {"ABAT", "--verbose"}, Args{}},
        {"negative depth gives defaults", {"--depth", "-1"}, Args{}},
        {"negative port gives defaults", {"--port=-1"}, Args{}},
        {"fractional depth gives defaults", {"--depth", "2.5"}, Args{}},
        {"client id beyond 32 bits gives defaults", {"--client-id", "2147483648"}, Args{}},
        {"missing value gives defaults", {"ABAT", "--port"}, Args{}},
        {"non-numeric port gives defaults", {"--port", "abc"}, Args{}},
        // Numbers are read in base 10 whatever their leading zeros.
        {"leading zeros are decimal, not octal", {"--port", "0100"}, defaults_with([](Args& a) { a.port = 100; })},
        {"leading zero before digits 8 and 9", {"--port=07497"}, defaults_with([](Args& a) { a.port = 7497; })},
        {"client id with a leading zero", {"--client-id", "010"}, defaults_with([](Args& a) { a.client_id = 10; })},
        {"negative client id with a leading zero", {"--client-id", "-010"},
         defaults_with([](Args& a) { a.client_id = -10; })},
        {"negative rows with a leading zero", {"--ibkr-rows=-09"}, defaults_with([](Args& a) { a.ibkr_rows = -9; })},
        {"depth with leading zeros", {"--depth", "0010"}, defaults_with([](Args& a) { a.depth = 10; })},
        {"port at both ends of its range", {"--port", "0", "--client-id", "2147483647"},
         defaults_with([](Args& a) {
             // Port 0 counts as in range. The client id beside it is the largest signed 32-bit
             // number, one below the 2147483648 that an earlier row refuses.
             a.port = 0;
             a.client_id = 2147483647;
         })},
        {"lowest client id and largest port", {"--client-id=-2147483648", "--port", "65535"},
         defaults_with([](Args& a) {
             // The literal 2147483648 does not fit a 32-bit int, so it takes a wider signed type
             // and is negated there; the result is exactly the lowest 32-bit value. One less,
             // -2147483649, has its own refused row.
             a.client_id = -2147483648;
             // The largest 16-bit port. The next number, 65536, must be refused and not wrap round
             // to 0.
             a.port = 65535;
         })},
        // Anything but decimal digits (and a minus for signed fields) drops everything.
        {"hexadecimal depth gives defaults", {"ABAT", "--depth", "0x20"}, Args{}},
        {"hexadecimal port gives defaults", {"--port", "0X1D49"}, Args{}},
        {"leading space gives defaults", {"--port", " 7497"}, Args{}},
        {"trailing space gives defaults", {"--port", "7497 "}, Args{}},
        {"plus sign gives defaults", {"--port", "+7497"}, Args{}},
        {"plus sign on a signed field gives defaults", {"--client-id=+5"}, Args{}},
        {"space before a negative number gives defaults", {"--ibkr-rows", " -3"}, Args{}},
        {"minus zero on an unsigned field gives defaults", {"--depth=-0"}, Args{}},
        {"exponent gives defaults", {"--port", "1e3"}, Args{}},
        {"empty value after equals gives defaults", {"ABAT", "--client-id="}, Args{}},
        {"port just past its range gives defaults", {"--port", "65536"}, Args{}},
        {"client id just below its range gives defaults", {"--client-id", "-2147483649"}, Args{}},
        {"rows beyond 32 bits give defaults", {"--ibkr-rows", "99999999999"}, Args{}},
        {"one bad number among good ones drops them all", {"ABAT", "--client-id", "010", "--depth", "0x20"}, Args{}},
        // A flag never takes a value after an equals sign.
        {"flag with =yes gives defaults", {"ABAT", "--luld-enabled=yes"}, Args{}},
        {"flag with =true gives defaults", {"--luld-enabled=true"}, Args{}},
        {"flag with =false gives defaults", {"ABAT", "--luld-enabled=false"}, Args{}},
        {"flag with =1 gives defaults", {"--luld-enabled=1"}, Args{}},
        {"flag with an empty value gives defaults", {"--luld-enabled="}, Args{}},
        {"after the separator the same word is the symbol", {"--", "--luld-enabled=yes"},
         defaults_with([](Args& a) { a.symbol = "--luld-enabled=yes"; })},
        // The rendering path: three words, anything else drops everything.
        {"render path software", {"ABAT", "--render-path", "software"}, defaults_with([](Args& a) {
             a.symbol = "ABAT";
             // The word is matched exactly, so GPU in capitals and vulkan are refused. The auto
             // row expects plain Args{} because auto is already the default.
             a.render_path = RenderPath::software;
         })},
        {"render path gpu", {"--render-path=gpu"}, defaults_with([](Args& a) { a.render_path = RenderPath::gpu; })},
        {"render path auto is the automatic choice", {"--render-path", "auto"}, Args{}},
        {"render path in capitals gives defaults", {"ABAT", "--render-path", "GPU"}, Args{}},
        {"unknown render path gives defaults", {"ABAT", "--render-path", "vulkan"}, Args{}},
        {"render path without a value gives defaults", {"ABAT", "--render-path"}, Args{}},
        {"record to a file", {"AAPL", "--record=/data/open.vrec"}, defaults_with([](Args& a) {
             a.symbol = "AAPL";
             a.record = "/data/open.vrec";
         })},
        {"record without a file gives defaults", {"AAPL", "--record"}, Args{}},
        // Order flow: a whole number of seconds and a plain decimal factor, each in its range.
        {"flow options, blank and equals forms", {"ABAT", "--flow-window", "120", "--flow-large=2.5"},
         defaults_with([](Args& a) {
             a.symbol = "ABAT";
             a.flow_window = 120;
             // A factor may be whole or have a decimal point, but a point needs digits on both
             // sides: 2.5 passes while "3." and ".5" are refused, as is a comma.
             a.flow_large = 2.5;
         })},
        {"flow window and factor at the low ends", {"--flow-window=1", "--flow-large", "1"}, defaults_with([](Args& a) {
             a.flow_window = 1;
             // The low end itself is allowed, and "1" needs no decimal point; 0.5 falls below the
             // range and is refused.
             a.flow_large = 1.0;
         })},
        {"flow window and factor at the high ends", {"--flow-window", "3600", "--flow-large", "1000.0"},
         defaults_with([](Args& a) {
             a.flow_window = 3600;
             // The high end written with a decimal point still counts as 1000, while 1000.01 is
             // just past it.
             a.flow_large = 1000.0;
         })},
        {"flow factor with leading zeros", {"--flow-large", "004.50"}, defaults_with([](Args& a) { a.flow_large = 4.5; })},
        {"flow window of zero gives defaults", {"ABAT", "--flow-window", "0"}, Args{}},
        {"flow window past an hour gives defaults", {"--flow-window", "3601"}, Args{}},
        {"negative flow window gives defaults", {"--flow-window=-60"}, Args{}},
        {"fractional flow window gives defaults", {"--flow-window", "60.5"}, Args{}},
        {"flow window with a plus sign gives defaults", {"--flow-window", "+60"}, Args{}},
        {"flow window without a value gives defaults", {"ABAT", "--flow-window"}, Args{}},
        {"flow factor below one gives defaults", {"--flow-large", "0.5"}, Args{}},
        {"flow factor past its range gives defaults", {"--flow-large", "1000.01"}, Args{}},
        {"negative flow factor gives defaults", {"--flow-large=-3"}, Args{}},
        {"flow factor with a plus sign gives defaults", {"--flow-large", "+3"}, Args{}},
        {"flow factor with an exponent gives defaults", {"--flow-large", "3e0"}, Args{}},
        {"flow factor ending in a point gives defaults", {"--flow-large", "3."}, Args{}},
        {"flow factor starting with a point gives defaults", {"--flow-large", ".5"}, Args{}},
        {"flow factor with a comma gives defaults", {"--flow-large", "3,5"}, Args{}},
        {"flow factor of inf gives defaults", {"--flow-large", "inf"}, Args{}},
        {"flow factor of nan gives defaults", {"--flow-large", "nan"}, Args{}},
        {"flow factor in hexadecimal gives defaults", {"--flow-large", "0x3"}, Args{}},
        {"flow factor with a space gives defaults", {"--flow-large", " 3"}, Args{}},
        {"a bad flow option drops the good ones", {"ABAT", "--depth", "20", "--flow-window", "90", "--flow-large", "x"},
         Args{}},
        // The map's history: whole minutes, one to a regular session's 390.
        {"map minutes", {"AAPL", "--map-minutes", "120"}, defaults_with([](Args& a) {
             a.symbol = "AAPL";
             // The upper limit of 390 used by the rows below is 6.5 hours of 60 minutes.
             a.map_minutes = 120;
         })},
        {"map minutes at the low end", {"--map-minutes=1"}, defaults_with([](Args& a) { a.map_minutes = 1; })},
        {"map minutes at the high end", {"--map-minutes", "390"}, defaults_with([](Args& a) { a.map_minutes = 390; })},
        {"map minutes of zero give defaults", {"AAPL", "--map-minutes", "0"}, Args{}},
        {"map minutes past a session give defaults", {"--map-minutes", "391"}, Args{}},
        {"fractional map minutes give defaults", {"--map-minutes", "1.5"}, Args{}},
        {"map minutes with a plus sign give defaults", {"--map-minutes", "+60"}, Args{}},
        {"map minutes without a value give defaults", {"AAPL", "--map-minutes"}, Args{}},
        {"bad map minutes drop the good options", {"AAPL", "--depth", "20", "--map-minutes", "x"}, Args{}},
        {"alert luld percent", {"AAPL", "--alert-luld", "0.5"}, defaults_with([](Args& a) {
             a.symbol = "AAPL";
             // The expected number is a literal, so the parser has to arrive at the same double as
             // the compiler. 0.5 is exact in binary, but the 0.1 of the next row is not and
             // matches only if both round the text alike.
             a.alert_luld = 0.5;
         })},
        {"alert luld at the low end", {"--alert-luld=0.1"}, defaults_with([](Args& a) { a.alert_luld = 0.1; })},
        {"alert luld at the high end", {"--alert-luld", "20"}, defaults_with([](Args& a) { a.alert_luld = 20.0; })},
        {"alert luld below the range gives defaults", {"--alert-luld", "0.05"}, Args{}},
        {"alert luld above the range gives defaults", {"--alert-luld", "20.5"}, Args{}},
        {"alert luld as an exponent gives defaults", {"--alert-luld", "1e0"}, Args{}},
        {"alert luld of nan gives defaults", {"--alert-luld", "nan"}, Args{}},
        {"alert print", {"--alert-print", "10000"}, defaults_with([](Args& a) { a.alert_print = 10'000; })},
        {"alert print of one share", {"--alert-print=1"}, defaults_with([](Args& a) { a.alert_print = 1; })},
        {"alert print of zero gives defaults", {"--alert-print", "0"}, Args{}},
        {"negative alert print gives defaults", {"--alert-print", "-5"}, Args{}},
        {"fractional alert print gives defaults", {"--alert-print", "100.5"}, Args{}},
        {"alert print with thousands separators gives defaults", {"--alert-print", "10,000"}, Args{}},
        {"alert print beyond a billion gives defaults", {"--alert-print", "1000000001"}, Args{}},
        {"alert print without a value gives defaults", {"AAPL", "--alert-print"}, Args{}},
    };
    for (const auto& c : cases) {
        // The rows share one loop, so the trace is what tells which row failed. The checks are
        // EXPECT, not ASSERT, so one bad row does not hide the ones after it.
        SCOPED_TRACE(c.name);
        // Stands where argv[0] would be. The row without arguments expects no symbol, so
        // parse_args must not take this word for one.
        std::vector<std::string> argv = {"varnholt"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        // GoogleTest allows one capture per stream at a time. Each capture started here is ended
        // by its GetCaptured call below, before the next row starts another; leaving the loop body
        // early would break that pairing.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const CommandLine parsed = parse_args(argv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // never prints help or errors
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(parsed.args, c.expected);
        // Args{} can come from a refused line or from one that asks for nothing new, so it says
        // nothing about the problem text. Only a result that differs from the defaults shows that
        // the line was accepted.
        if (parsed.args != Args{}) {
            EXPECT_EQ(parsed.problem, "");  // a command line that was read has nothing to say
        }
    }
}

// The problem names what was wrong, in the words the WARN line and the window's
// status show; help and version are requests, not problems.
TEST(ParseArgs, SaysWhyTheCommandLineWasIgnored) {
    // problem is just the part between the parentheses; ignored_command_line_text puts the
    // sentence round it.
    struct Case {
        std::vector<std::string> argv;
        std::string problem;
    };
    // An unknown option is named without its value, so --prot=7497 reports only --prot. Several
    // unknown options share one message in the order typed, and the symbol between them is left
    // out. Words after "--" count as symbols too, which makes AAPL -- MSFT TSLA three of them. An
    // empty value after the equals sign reads as a missing one: "--client-id=" gives "needs a
    // value", not "bad value ''".
    const std::vector<Case> cases = {
        {{"AAPL", "--prot", "7497"}, "unknown option --prot"},
        {{"--prot=7497", "AAPL"}, "unknown option --prot"},
        {{"-x", "AAPL", "--verbose"}, "unknown options -x --verbose"},
        {{"AAPL", "MSFT"}, "more than one symbol: AAPL MSFT"},
        {{"AAPL", "--", "MSFT", "TSLA"}, "more than one symbol: AAPL MSFT TSLA"},
        {{"ABAT", "--luld-enabled", "true"}, "more than one symbol: ABAT true"},
        {{"--port", "70000"}, "bad value '70000' for --port"},
        {{"--client-id="}, "--client-id needs a value"},
        {{"AAPL", "--depth"}, "--depth needs a value"},
        {{"--host"}, "--host needs a value"},
        {{"--port", "7497", "--port=7496"}, "--port given more than once"},
        {{"--flow-large", "3,5"}, "bad value '3,5' for --flow-large"},
        {{"--render-path", "vulkan"}, "bad value 'vulkan' for --render-path"},
        {{"--alert-luld", "25"}, "bad value '25' for --alert-luld"},
        {{"--alert-print", "lots"}, "bad value 'lots' for --alert-print"},
        {{"AAPL", "--luld-enabled=yes"}, "--luld-enabled takes no value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"varnholt"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        // These rows have no name, so the words themselves label a failure.
        SCOPED_TRACE(testing::PrintToString(c.argv));
        const CommandLine parsed = parse_args(argv);
        // A refused line is still a request to run: the program starts, with all defaults.
        EXPECT_EQ(parsed.request, CommandLineRequest::run);
        EXPECT_EQ(parsed.args, Args{});
        EXPECT_EQ(parsed.problem, c.problem);
        // For the words AAPL --depth the full text is "Command line ignored (--depth needs a
        // value); starting with all defaults".
        EXPECT_EQ(ignored_command_line_text(parsed),
                  "Command line ignored (" + c.problem + "); starting with all defaults");
    }
    // An accepted line gives an empty string, not the sentence with empty parentheses.
    EXPECT_EQ(ignored_command_line_text(parse_args(std::vector<std::string>{"varnholt", "AAPL"})), "");
}

// --help and --version win over anything else on the line and are answered
// with their text (printed by the program, not by the parser).
TEST(ParseArgs, HelpAndVersionAreRequests) {
    // Two of these lines also hold something that is refused without --help: a port of x and the
    // unknown --prot. The request must win in both.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"varnholt", "--help"}, {"varnholt", "-h"}, {"varnholt", "AAPL", "--port", "x", "--help"},
             {"varnholt", "--prot", "--help"}}) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const CommandLine parsed = parse_args(argv);
        EXPECT_EQ(parsed.request, CommandLineRequest::help);
        // The other mistakes on the line are not reported once help is asked for.
        EXPECT_EQ(parsed.problem, "");
        // Only the opening is checked here; HelpListsEveryOptionWithItsDefault reads the option
        // lines.
        EXPECT_TRUE(parsed.output.starts_with("Level II market depth viewer\nUsage: varnholt [OPTIONS] [SYMBOL]"))
            << parsed.output;
    }
    // --depth -1 is out of range by itself, yet the line is answered with the version.
    for (const auto& argv : std::vector<std::vector<std::string>>{{"varnholt", "--version"},
                                                                   {"varnholt", "--depth", "-1", "--version"}}) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const CommandLine parsed = parse_args(argv);
        EXPECT_EQ(parsed.request, CommandLineRequest::version);
        // The macro has to expand to a string literal, since the compiler joins it with the
        // literals on both sides. The final newline belongs to the output, so it can be printed as
        // it is.
        EXPECT_EQ(parsed.output, "varnholt " VARNHOLT_TEST_PROGRAM_VERSION "\n");
    }
}

// Every option is in the usage with its value name and its default, as the
// README's table gives them.
TEST(ParseArgs, HelpListsEveryOptionWithItsDefault) {
    const std::string help = parse_args(std::vector<std::string>{"varnholt", "--help"}).output;
    // Each pair is the option with its value name, as the usage spells it, and the text of its
    // default. An empty default means that none is looked for. A new option needs a row here, or
    // the count below fails.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"SYMBOL", "none"},
        {"--host HOST", "127.0.0.1"},
        {"--port PORT", "30401"},
        {"--client-id CLIENT_ID", "1100"},
        {"--ibkr-rows IBKR_ROWS", "10"},
        {"--depth DEPTH", "15"},
        {"--luld-ws-url LULD_WS_URL", "ws://127.0.0.1:30402/api/ws/luld"},
        {"--luld-enabled", "off"},
        {"--render-path auto|gpu|software", "auto"},
        {"--record FILE", "none"},
        {"--flow-window SECONDS", "60"},
        {"--flow-large K", "3"},
        {"--map-minutes MINUTES", "60"},
        {"--alert-luld PCT", "1"},
        {"--alert-print N", "off"},
        {"--version", ""},
    };
    // The count finds options that the usage has and the table lacks; the loop over the table
    // finds the reverse.
    std::size_t listed = 0;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // Option lines start with two spaces and a dash. The SYMBOL line has no dash and the help
        // option is left out on purpose, so neither is counted.
        if (line.starts_with("  -") && !line.starts_with("  -h,--help")) ++listed;
    }
    // The one taken off is the SYMBOL row: 16 rows in the table stand for 15 option lines.
    EXPECT_EQ(listed, options.size() - 1) << "options in the usage that this table does not know:\n" << help;
    for (const auto& [option, default_value] : options) {
        SCOPED_TRACE(option);
        // The two spaces in front and the one behind keep the match to a whole entry, so a name
        // inside a longer word or value name is not taken for it.
        const auto at = help.find("  " + option + " ");
        // Has to be an ASSERT: with npos as the start, substr below would throw instead of
        // reporting which option is absent.
        ASSERT_NE(at, std::string::npos) << help;
        // Cuts from the entry to the end of its line. If the last line had no newline, the
        // oversized count would simply be clamped to the end of the text.
        const std::string line = help.substr(at, help.find('\n', at) - at);
        // The --version row skips only this check; its presence in the usage was already tested
        // above.
        if (!default_value.empty()) {
            EXPECT_TRUE(line.ends_with("(default: " + default_value + ")")) << line;
        }
    }
}

// Spells the defaults out as literals, because the other tests compare with Args{} and would
// follow a changed default without failing. The usage table above repeats several of them as text,
// so a new default has to be entered in both places.
TEST(ParseArgs, DefaultValues) {
    const Args a;
    EXPECT_FALSE(a.symbol);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    // The u suffix keeps both sides of the comparison unsigned, which avoids a sign-compare
    // warning inside EXPECT_EQ; flow_window below does the same.
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30402/api/ws/luld");
    EXPECT_FALSE(a.luld_enabled);
    EXPECT_EQ(a.flow_window, 60u);
    EXPECT_EQ(a.flow_large, 3.0);
    EXPECT_EQ(a.map_minutes, 60);
}

}  // namespace
}  // namespace varnholt::gui

/*
 * Captures what the logger writes in a string stream and compares it with the exact line expected:
 * time, level, target and message, plain or coloured. Each capturing test builds a CapturedLog
 * first, which points the process-wide log at its own stream, then logs and reads the text back.
 * The remaining checks cover escaping, the debug filter, the program's target name, the NO_COLOR
 * setting and installing twice.
 */
#include "varnholt/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace varnholt {
namespace {

struct CapturedLog {
    explicit CapturedLog(bool colour) : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(text)) {
        log::reset_for_tests(sink, log::Options{colour});
    }
    // Must stay declared before sink: members are initialised in declaration order, and the sink
    // is built with a reference to this stream.
    std::ostringstream text;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

TEST(Log, PlainLineFormat) {
    CapturedLog captured(false);
    log::ibkr().info("Connected to IBKR at {}", "127.0.0.1:30401");
    log::target("varnholt_gui")->warn("w");
    log::ibkr().error("e");
    log::ibkr().debug("never written");
    // The match spans the whole text, so a debug line that got through would fail it. Levels are
    // padded to five characters, hence two spaces before INFO and one before ERROR. Line breaks
    // inside the raw string belong to the pattern, so its lines can't be indented.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO varnholt::ibkr: Connected to IBKR at 127\.0\.0\.1:30401
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN varnholt_gui: w
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR varnholt::ibkr: e
)");
    EXPECT_TRUE(std::regex_match(captured.text.str(), line)) << captured.text.str();
}

TEST(Log, ColouredLineDimsTimeAndTarget) {
    CapturedLog captured(true);
    log::target("varnholt_gui")->info("hello");
    const std::regex line(
        "\x1b\\[2m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m "
        "\x1b\\[2mvarnholt_gui\x1b\\[0m: hello\n");
    EXPECT_TRUE(std::regex_match(captured.text.str(), line)) << captured.text.str();
}

// Text from outside (a TWS error text, a name) cannot rewrite the terminal:
// control characters come out as escapes; printable text, UTF-8 included, as it came.
TEST(Log, ControlCharactersInTheMessageAreEscaped) {
    // A std::string, since one case holds a NUL byte that would end a C string early; its length
    // of 9 is given for that reason.
    struct Case {
        std::string message;
        std::string shown;
    };
    const Case cases[] = {
        {"Error 200: \x1b[2JNo security\rdefinition", "Error 200: \\x1b[2JNo security\\rdefinition"},
        {"a\nb\tc", "a\\nb\\tc"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},        // C1 controls as UTF-8
        {"raw \x9b" "31m \xff end \xc3", "raw \\x9b31m \\xff end \\xc3"},  // bytes that are not UTF-8
        {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
        {"Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
         "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        {"plain [2J text \\x1b", "plain [2J text \\x1b"},
    };
    for (const bool colour : {false, true}) {
        for (const auto& c : cases) {
            CapturedLog captured(colour);
            log::ibkr().warn("TWS notice [2158] {}", c.message);
            const std::string text = captured.text.str();
            const std::string tail = ": TWS notice [2158] " + c.shown + "\n";
            EXPECT_TRUE(text.ends_with(tail)) << "colour " << colour << ": " << text;
            // The only escape sequences in a line are the formatter's own colours.
            const auto escapes = std::count(text.begin(), text.end(), '\x1b');
            // Time, level and target each have an opening and a reset sequence, which makes six.
            EXPECT_EQ(escapes, colour ? 6 : 0) << text;
        }
    }
}

TEST(Log, OtherTargetsShareTheFormatAndFilter) {
    CapturedLog captured(false);
    log::target("GLib-GIO")->info("x");
    log::target("GLib-GIO")->debug("y");
    EXPECT_NE(captured.text.str().find("  INFO GLib-GIO: x\n"), std::string::npos);
    // The message follows the target's colon, so this finds the debug line if it was written.
    EXPECT_EQ(captured.text.str().find(": y"), std::string::npos);
}

// Lines no module owns (a background task that failed) go under the name the
// program gives itself at start-up.
TEST(Log, ProgramLinesCarryTheProgramsName) {
    CapturedLog captured(false);
    log::program()->info("unnamed");
    log::set_program_target("varnholt_gui");
    log::program()->error("named");
    // The name outlives this test, so it is put back to the default that the first line here
    // expects.
    log::set_program_target("varnholt");
    const std::regex lines(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO varnholt: unnamed
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR varnholt_gui: named
)");
    EXPECT_TRUE(std::regex_match(captured.text.str(), lines)) << captured.text.str();
}

TEST(Log, NoColorOnlyWhenNonEmpty) {
    struct Case {
        const char* value;
        bool colour;
    };
    // A null value stands for an unset variable, distinct from an empty one; both keep colour.
    // Even "0" turns it off, as only emptiness counts.
    for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
        if (c.value) {
            ::setenv("NO_COLOR", c.value, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        EXPECT_EQ(log::options_from_environment().colour, c.colour) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("NO_COLOR");
}

TEST(Log, SecondInstallIsRefused) {
    CapturedLog captured(false);
    // Succeeds because the capture's reset leaves the log open to one install.
    EXPECT_TRUE(log::install(log::Options{false}));
    EXPECT_FALSE(log::install(log::Options{false}));
}

}  // namespace
}  // namespace varnholt

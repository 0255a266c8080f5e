// Pieces of the window shell that need no display: the GLib log bridge, the
// origin check behind navigation refusal, and the reply envelope the bridge
// script unpacks.
#include <gtest/gtest.h>

#include <glib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "asset_scheme.hpp"
#include "bridge.hpp"
#include "varnholt/log.hpp"
#include "varnholt_shell/shell.hpp"

namespace varnholt::shell {
namespace {

// The logger is pointed at a string stream before any record is sent, so the whole path from GLib
// call to formatted line can be compared as text. Message level comes out as INFO and critical as
// ERROR, while debug records leave no line.
TEST(GlibLogBridge, RecordsGoToOurLoggerByDomainFromInfoUp) {
    std::ostringstream out;
    log::reset_for_tests(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), log::Options{false});
    install_glib_log_bridge();

    g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "MESSAGE", "theme %s not found", "Adwaita-x");
    g_log_structured("WebKit", G_LOG_LEVEL_MESSAGE, "MESSAGE", "web process started");
    g_log_structured("WebKit", G_LOG_LEVEL_DEBUG, "MESSAGE", "never written");
    g_log_structured("GLib-GIO", G_LOG_LEVEL_INFO, "MESSAGE", "info line");
    g_log_structured("Gdk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "assertion failed");
    // A length of -1 tells GLib the value is NUL-terminated. With no GLIB_DOMAIN field, the logger
    // name falls back to "glib".
    const GLogField no_domain[] = {{"MESSAGE", "plain", -1}};
    g_log_structured_array(G_LOG_LEVEL_WARNING, no_domain, 1);

    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::vector<std::string> rest;
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        // The timestamp takes 27 characters and its trailing space one more, so the rest starts at
        // the level, padded to five: " WARN" but "ERROR". `substr` throws on a line shorter than
        // 28, as the failed expectation above does not stop the loop.
        rest.push_back(line.substr(28));
    }
    EXPECT_EQ(rest, (std::vector<std::string>{
                        " WARN Gtk: theme Adwaita-x not found",
                        " INFO WebKit: web process started",
                        " INFO GLib-GIO: info line",
                        "ERROR Gdk: assertion failed",
                        " WARN glib: plain",
                    }));
}

TEST(AssetOrigin, OnlyOurSchemeAndHostAreOurs) {
    struct Case {
        const char* uri;
        bool own;
    };
    // The scheme matches in any letter case, but a port or user name before the path makes the
    // origin foreign, and so does a missing host. The https case carries our prefix in its path,
    // which a plain substring search would accept.
    const std::vector<Case> cases = {
        {"varnholt://app/index.html", true},
        {"varnholt://app/", true},
        {"varnholt://app/main.js?x=1#y", true},
        {"VARNHOLT://app/index.html", true},
        {"varnholt://other/index.html", false},
        {"varnholt://app:8080/index.html", false},
        {"varnholt://user@app/index.html", false},
        {"varnholt:index.html", false},
        {"http://app/index.html", false},
        {"https://127.0.0.1/varnholt://app/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        // Streaming a null `const char*` is undefined behaviour, so the null case is given a
        // printable label.
        EXPECT_EQ(is_own_origin(c.uri), c.own) << (c.uri != nullptr ? c.uri : "(null)");
    }
    EXPECT_EQ(asset_uri("index.html"), "varnholt://app/index.html");
}

// A result is already JSON and goes in as it is, so "null" becomes the literal and not a quoted
// string. An error is plain text and gets quoted and escaped: in the raw literal, `\n` is a
// backslash and a letter, standing for the real newline in the input. The invalid byte 0xFF
// becomes U+FFFD, the three bytes EF BF BD.
TEST(ReplyEnvelope, ResultsAndErrorTextsAsTheBridgeReadsThem) {
    EXPECT_EQ(reply_envelope(std::string("null")), "[true,null]");
    EXPECT_EQ(reply_envelope(std::string(R"({"depth":15})")), R"([true,{"depth":15}])");
    EXPECT_EQ(reply_envelope(Error{"Command x not found"}), R"([false,"Command x not found"])");
    EXPECT_EQ(reply_envelope(Error{"quote \" and\nnewline"}), R"([false,"quote \" and\nnewline"])");
    // Text that is not UTF-8 still gives valid JSON.
    EXPECT_EQ(reply_envelope(Error{"bad \xff byte"}), "[false,\"bad \xEF\xBF\xBD byte\"]");
}

}  // namespace
}  // namespace varnholt::shell

/*
 * Checks that `parse_args` turns a command line into Args, or falls back to plain defaults as a
 * whole. One table compares complete Args values, so an option that leaks through from a rejected
 * line fails the case. A second test pins the default values themselves.
 */
#include "varnholt/config.hpp"

#include <gtest/gtest.h>

namespace varnholt {
namespace {

TEST(ParseArgs, DefaultsAndAllOrNothing) {
    Args with_symbol;
    with_symbol.symbol = "ABAT";
    Args custom;
    custom.symbol = "msft";
    custom.host = "10.0.0.5";
    custom.port = 7497;
    custom.client_id = -3;
    custom.ibkr_rows = 30;
    custom.depth = 5;
    custom.luld_ws_url = "wss://feed.example/api/ws/luld";
    custom.luld_enabled = true;
    // Because the flag takes no value, the word "true" after it is read as the positional symbol.
    Args just_flag;
    just_flag.symbol = "true";
    just_flag.luld_enabled = true;

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        Args expected;
    };
    // A client id may be negative, as -3 shows, but a port or depth may not. 2147483648 is one
    // more than the largest int32.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first element stands for the program name; the arguments of the case follow it.
        std::vector<std::string> argv = {"varnholt"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        // Capturing starts before the call and each stream is fetched once after it, which also
        // ends the capture for that case.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Args parsed = parse_args(argv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // never prints help or errors
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(parsed, c.expected);
    }
}

// The rejected cases above compare with Args{}, so they would follow a changed default unnoticed.
// Only these literals catch one.
TEST(ParseArgs, DefaultValues) {
    const Args a;
    EXPECT_FALSE(a.symbol);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 30401);
    EXPECT_EQ(a.client_id, 1100);
    EXPECT_EQ(a.ibkr_rows, 10);
    EXPECT_EQ(a.depth, 15u);
    EXPECT_EQ(a.luld_ws_url, "ws://127.0.0.1:30402/api/ws/luld");
    EXPECT_FALSE(a.luld_enabled);
}

}  // namespace
}  // namespace varnholt

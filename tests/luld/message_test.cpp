// The feed's message mapping, fed text directly: which messages count as bands
// or pings, and what each band member turns into when it is missing or mistyped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "varnholt/luld/message.hpp"

namespace varnholt::luld {
namespace {

// One row of the mapping table. The name becomes part of the generated test's name, the text goes
// to the parser unchanged, and rows that expect a ping or an ignored message leave the band as {}
// because it is not compared for them.
struct Case {
    const char* name;
    std::string text;
    MessageKind kind;
    Band band;  // checked for bands only
};

class FeedMessageMapping : public ::testing::TestWithParam<Case> {};

// The kind is checked for each row and the band just for rows that expect one. Both are EXPECT, so
// a wrong kind still lets the band comparison run, and the raw message text is printed with either
// failure.
TEST_P(FeedMessageMapping, ClassifiesAndMaps) {
    const auto& c = GetParam();
    const auto message = parse_feed_message(c.text);
    EXPECT_EQ(message.kind, c.kind) << c.text;
    if (c.kind == MessageKind::band) {
        EXPECT_EQ(message.band, c.band) << c.text;
    }
}

// What a band message yields when its data member is present but holds nothing usable: an empty
// symbol, both limits 0.0 and no indicator. Data that is null, an array or a string compares equal
// to this, while a message with no data member at all is expected to be ignored.
const Band defaults{};

INSTANTIATE_TEST_SUITE_P(
    Table, FeedMessageMapping,
    ::testing::Values(
        Case{"full_band",
             R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":196.88,"limit_down":178.13,"indicator":"N"}})",
             MessageKind::band, {"AAPL", 196.88, 178.13, "N"}},
        Case{"other_symbol_forwarded", R"({"type":"Luld","data":{"symbol":"MSFT","limit_up":1,"limit_down":0.5}})",
             MessageKind::band, {"MSFT", 1.0, 0.5, std::nullopt}},
        Case{"integer_limit_is_float", R"({"type":"Luld","data":{"symbol":"X","limit_up":12,"limit_down":-3}})",
             MessageKind::band, {"X", 12.0, -3.0, std::nullopt}},
        Case{"large_unsigned_limit", R"({"type":"Luld","data":{"limit_up":18446744073709551615}})",
             MessageKind::band, {"", 18446744073709551615.0, 0.0, std::nullopt}},
        Case{"string_limit_is_zero", R"({"type":"Luld","data":{"symbol":"X","limit_up":"12.5","limit_down":true}})",
             MessageKind::band, {"X", 0.0, 0.0, std::nullopt}},
        Case{"mistyped_symbol_and_indicator", R"({"type":"Luld","data":{"symbol":5,"indicator":{"a":1}}})",
             MessageKind::band, defaults},
        Case{"null_indicator_absent", R"({"type":"Luld","data":{"symbol":"X","indicator":null}})", MessageKind::band,
             {"X", 0.0, 0.0, std::nullopt}},
        Case{"data_null_defaults", R"({"type":"Luld","data":null})", MessageKind::band, defaults},
        Case{"data_array_defaults", R"({"type":"Luld","data":[1,2]})", MessageKind::band, defaults},
        Case{"data_string_defaults", R"({"data":"x","type":"Luld"})", MessageKind::band, defaults},
        Case{"extra_members_ignored", R"({"type":"Luld","seq":9,"data":{"symbol":"Z","extra":1}})", MessageKind::band,
             {"Z", 0.0, 0.0, std::nullopt}},
        Case{"unicode_symbol", R"({"type":"Luld","data":{"symbol":"\u00c4\ud83d\ude00"}})", MessageKind::band,
             {"\xc3\x84\xf0\x9f\x98\x80", 0.0, 0.0, std::nullopt}},
        Case{"ping", R"({"type":"Ping"})", MessageKind::ping, {}},
        Case{"ping_with_members", R"({"type":"Ping","data":{"symbol":"X"}})", MessageKind::ping, {}},
        Case{"lower_case_luld_ignored", R"({"type":"luld","data":{"symbol":"X"}})", MessageKind::ignored, {}},
        Case{"lower_case_ping_ignored", R"({"type":"ping"})", MessageKind::ignored, {}},
        Case{"band_without_data_ignored", R"({"type":"Luld","symbol":"X"})", MessageKind::ignored, {}},
        Case{"type_not_string_ignored", R"({"type":1,"data":{}})", MessageKind::ignored, {}},
        Case{"no_type_ignored", R"({"data":{"symbol":"X"}})", MessageKind::ignored, {}},
        Case{"other_type_ignored", R"({"type":"Heartbeat"})", MessageKind::ignored, {}},
        Case{"array_ignored", R"([{"type":"Ping"}])", MessageKind::ignored, {}},
        Case{"scalar_ignored", R"("Ping")", MessageKind::ignored, {}},
        Case{"not_json_ignored", "hello", MessageKind::ignored, {}},
        Case{"truncated_json_ignored", R"({"type":"Luld","data":{"symbol":"X")", MessageKind::ignored, {}},
        Case{"trailing_garbage_ignored", R"({"type":"Ping"} x)", MessageKind::ignored, {}},
        Case{"number_overflow_ignored", R"({"type":"Luld","data":{"limit_up":1e999}})", MessageKind::ignored, {}},
        Case{"invalid_utf8_ignored", "{\"type\":\"Luld\",\"data\":{\"symbol\":\"\xff\"}}", MessageKind::ignored, {}},
        Case{"empty_text_ignored", "", MessageKind::ignored, {}}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

// The comparisons are on exact text, so a space or a changed member order fails them. A quote and
// a backslash inside a symbol are each escaped with a backslash, which keeps the symbol from
// ending the JSON string early.
TEST(FeedMessageText, SubscribeAndPongAreCompactWithSortedMembers) {
    EXPECT_EQ(subscribe_message("AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(subscribe_message("A\"B\\C"), R"({"action":"subscribe","symbol":"A\"B\\C"})");
    EXPECT_EQ(pong_message(), R"({"action":"pong"})");
    // Not valid UTF-8 (a symbol from outside): replaced, never thrown.
    EXPECT_EQ(subscribe_message("A\xff"), "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}");
}

// Only a band that can be true for the subscribed symbol is shown.
TEST(FeedMessageBand, OnlyAPlausibleBandOfTheSubscribedSymbolIsShown) {
    struct BandCase {
        const char* band_symbol;
        double limit_up;
        double limit_down;
        BandFault fault;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Rows with two faults fix the order of the checks. An empty symbol with limits 0/0 reports
    // no_symbol, and "ABA" with 0/0 reports other_symbol, so the symbol is judged before the
    // limits. 0.0/2.25 is both not positive and crossed, and reports limits_not_positive. Equal
    // limits, 2.25/2.25, count as crossed. "abat" matches "ABAT", so case is ignored, but the
    // longer "ABATX" and the shorter "ABA" do not match.
    const BandCase cases[] = {
        {"ABAT", 2.5, 2.25, BandFault::none},
        {"abat", 2.5, 2.25, BandFault::none},
        {"ABAT", 0.0002, 0.0001, BandFault::none},
        {"", 2.5, 2.25, BandFault::no_symbol},
        {"", 0.0, 0.0, BandFault::no_symbol},
        {"AAPL", 2.5, 2.25, BandFault::other_symbol},
        {"ABATX", 2.5, 2.25, BandFault::other_symbol},
        {"ABA", 0.0, 0.0, BandFault::other_symbol},
        {"ABAT", 0.0, 0.0, BandFault::limits_not_positive},  // both missing
        {"ABAT", 2.5, 0.0, BandFault::limits_not_positive},
        {"ABAT", 0.0, 2.25, BandFault::limits_not_positive},
        {"ABAT", 2.5, -1.0, BandFault::limits_not_positive},
        {"ABAT", inf, 2.25, BandFault::limits_not_positive},
        {"ABAT", std::nan(""), 2.25, BandFault::limits_not_positive},
        {"ABAT", 2.25, 2.25, BandFault::limits_crossed},
        {"ABAT", 2.25, 2.5, BandFault::limits_crossed},
    };
    for (const auto& c : cases) {
        const Band band{c.band_symbol, c.limit_up, c.limit_down, std::nullopt};
        EXPECT_EQ(band_fault(band, "ABAT"), c.fault) << c.band_symbol << " " << c.limit_up << "/" << c.limit_down;
        // The yes-or-no form must agree with the detailed one: true exactly when the expected
        // fault is none.
        EXPECT_EQ(is_band_for(band, "ABAT"), c.fault == BandFault::none) << c.band_symbol;
    }
}

}  // namespace
}  // namespace varnholt::luld

/*
 * Runs GUI commands as JSON text and checks the reply or error text. In the fixture tests a call
 * goes through dispatch_call on a real runtime, with a FakeApp for the window and an AppState that
 * is kept between calls, so a later get_state or get_view_state shows what an earlier call
 * changed. FakeApp records window calls and events, which lets a test show that something did not
 * happen. The CommandArgs and CommandTable tests need no runtime and use the decoders and the
 * table directly.
 */
#include "varnholt_gui/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

#include "fake_app.hpp"
#include "varnholt/async/runtime.hpp"

namespace varnholt::gui {
namespace {

// Each test gets a fresh runtime, app and state. Members are built from top to bottom and state
// takes its executor from runtime, so runtime has to stay above it; it is then also destroyed
// last.
class Commands : public ::testing::Test {
protected:
    // Starts the coroutine on the runtime and blocks the test thread until it ends. An exception
    // thrown inside comes out of get() and fails the test. A runtime thread must not call this, as
    // it could wait for work it has to run itself.
    template <class T>
    T wait(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
    }

    // Sends one page call and gives back the reply as JSON text or the command's error. The
    // reference to call_json stays valid because wait returns only when the coroutine is done.
    // state is read at each call, so a test can assign a new AppState and the next call uses it.
    Result<std::string> call(const std::string& call_json) {
        return wait(dispatch_call(fake.handle, state, call_json));
    }

    async::Runtime runtime{2};
    testing::FakeApp fake;
    SharedState state = std::make_shared<AppState>(runtime.executor(), Args{});
};

struct BadArgsCase {
    const char* call;
    const char* error;
};

// Every bad argument is refused before the handler runs, with the key, the
// command and the decoder's reason.
TEST_F(Commands, BadArgumentsAreRefusedBeforeTheHandlerRuns) {
    // The texts separate a missing field, a wrong type and a right type with a wrong value: -1 is
    // an integer and so an invalid value, 20.5 an invalid type. 18446744073709551616 is 2^64, one
    // too large for uint64_t, so it is parsed as floating point, while 18446744073709551615 stays
    // an integer and fails the range of count. For column_ms, 150 is in range but no multiple of
    // 100, and 10100 is a multiple but above 10000. Names are case-sensitive, as Visible and
    // Get_State show.
    const std::vector<BadArgsCase> cases = {
        {R"(["connect", {"depth": 15}])", "invalid args `symbol` for command `connect`: missing field `symbol`"},
        {R"(["connect", {"symbol": 5, "depth": 15}])",
         "invalid args `symbol` for command `connect`: invalid type: integer `5`, expected a string"},
        {R"(["connect", {"symbol": "abat"}])", "invalid args `depth` for command `connect`: missing field `depth`"},
        {R"(["connect", {"symbol": "abat", "depth": 20.5}])",
         "invalid args `depth` for command `connect`: invalid type: floating point `20.5`, expected a non-negative "
         "integer"},
        {R"(["connect", {"symbol": "abat", "depth": "15"}])",
         "invalid args `depth` for command `connect`: invalid type: string \"15\", expected a non-negative integer"},
        {R"(["set_depth", {"depth": -1}])",
         "invalid args `depth` for command `set_depth`: invalid value: integer `-1`, expected a non-negative integer"},
        {R"(["set_depth", {"depth": 18446744073709551616}])",
         "invalid args `depth` for command `set_depth`: invalid type: floating point `1.8446744073709552e+19`, "
         "expected a non-negative integer"},
        {R"(["set_depth", {"depth": null}])",
         "invalid args `depth` for command `set_depth`: invalid type: null, expected a non-negative integer"},
        {R"(["set_depth", null])",
         "invalid args `depth` for command `set_depth`: invalid type: null, expected a map of arguments"},
        {R"(["set_depth", {}])", "invalid args `depth` for command `set_depth`: missing field `depth`"},
        {R"(["set_stats_visible", {"visible": "no"}])",
         "invalid args `visible` for command `set_stats_visible`: invalid type: string \"no\", expected a boolean"},
        {R"(["set_stats_visible", {"Visible": false}])",
         "invalid args `visible` for command `set_stats_visible`: missing field `visible`"},
        {R"(["set_always_on_top", {"enabled": 1}])",
         "invalid args `enabled` for command `set_always_on_top`: invalid type: integer `1`, expected a boolean"},
        {R"(["set_luld_enabled", {"enabled": [true]}])",
         "invalid args `enabled` for command `set_luld_enabled`: invalid type: a sequence, expected a boolean"},
        {R"(["set_flow_enabled", {"enabled": "on"}])",
         "invalid args `enabled` for command `set_flow_enabled`: invalid type: string \"on\", expected a boolean"},
        {R"(["set_flow_enabled", {}])", "invalid args `enabled` for command `set_flow_enabled`: missing field `enabled`"},
        {R"(["set_map_enabled", {"enabled": 0}])",
         "invalid args `enabled` for command `set_map_enabled`: invalid type: integer `0`, expected a boolean"},
        {R"(["map_history", {"count": 10, "column_ms": 100}])",
         "invalid args `to` for command `map_history`: missing field `to`"},
        {R"(["map_history", {"to": -1, "count": 10, "column_ms": 100}])",
         "invalid args `to` for command `map_history`: invalid value: integer `-1`, expected an integer from 0 to "
         "9007199254740991"},
        {R"(["map_history", {"to": 1765809000000.5, "count": 10, "column_ms": 100}])",
         "invalid args `to` for command `map_history`: invalid type: floating point `1765809000000.5`, expected an "
         "integer from 0 to 9007199254740991"},
        {R"(["map_history", {"to": 1765809000000, "count": 0, "column_ms": 100}])",
         "invalid args `count` for command `map_history`: invalid value: integer `0`, expected an integer from 1 to "
         "2000"},
        {R"(["map_history", {"to": 1765809000000, "count": 2001, "column_ms": 100}])",
         "invalid args `count` for command `map_history`: invalid value: integer `2001`, expected an integer from 1 "
         "to 2000"},
        {R"(["map_history", {"to": 1765809000000, "count": 10, "column_ms": 150}])",
         "invalid args `column_ms` for command `map_history`: invalid value: integer `150`, expected an integer from "
         "100 to 10000, a multiple of 100"},
        {R"(["map_history", {"to": 1765809000000, "count": 10, "column_ms": 10100}])",
         "invalid args `column_ms` for command `map_history`: invalid value: integer `10100`, expected an integer "
         "from 100 to 10000, a multiple of 100"},
        {R"(["map_history", {"to": 1765809000000, "count": 18446744073709551615, "column_ms": 100}])",
         "invalid args `count` for command `map_history`: invalid value: integer `18446744073709551615`, expected an "
         "integer from 1 to 2000"},
        {R"(["map_history", {"to": 1765809000000, "count": "10", "column_ms": 100}])",
         "invalid args `count` for command `map_history`: invalid type: string \"10\", expected an integer from 1 "
         "to 2000"},
        {R"(["nope", {}])", "Command nope not found"},
        {R"(["Get_State", {}])", "Command Get_State not found"},
        {R"({"command": "get_state"})", "invalid call: expected [command, args]"},
        {R"(not json)", "invalid call: expected [command, args]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const auto result = call(c.call);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // Nothing reached a handler: no window call, no event, state untouched.
    EXPECT_TRUE(fake.always_on_top_calls().empty());
    EXPECT_TRUE(fake.events().empty());
    const auto state_json = call(R"(["get_state", {}])");
    ASSERT_TRUE(state_json.ok());
    // Still the defaults: depth is 15 and stats_visible true, although cases above tried to change
    // both. Comparing the full text also fixes the field order.
    EXPECT_EQ(*state_json,
              R"({"symbol":null,"connected":false,"starting":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false})");
}

// The decoder has no upper limit of its own: zero and 2^64 - 1 both pass.
TEST(CommandArgs, DepthTakesTheWholeUnsignedRange) {
    for (const char* text : {R"({"depth": 0})", R"({"depth": 18446744073709551615})"}) {
        SCOPED_TRACE(text);
        const auto depth = decode_depth_arg(nlohmann::json::parse(text), "depth", "set_depth");
        ASSERT_TRUE(depth.ok());
        // Read as uint64_t, because a detour through double would round 18446744073709551615 up to
        // 2^64.
        EXPECT_EQ(*depth, nlohmann::json::parse(text)["depth"].get<std::uint64_t>());
    }
}

// A long string value is cut in the message without splitting a character,
// and a deeply nested value is named, not written out.
TEST(CommandArgs, ValuesInMessagesAreShortAndValidUtf8) {
    // "é" is two bytes; after `"x` one of them lies across the 61-byte cut.
    std::string long_symbol = "x";
    // Forty two-byte characters after the x make 81 bytes, more than the 64 a message shows of a
    // value.
    for (int i = 0; i < 40; ++i) long_symbol += "\xC3\xA9";
    const auto symbol = decode_bool_arg(nlohmann::json{{"enabled", long_symbol}}, "enabled", "set_luld_enabled");
    ASSERT_FALSE(symbol.ok());
    const std::string prefix = "invalid args `enabled` for command `set_luld_enabled`: invalid type: string ";
    ASSERT_EQ(symbol.error().rfind(prefix, 0), 0U) << symbol.error();
    const std::string shown = symbol.error().substr(prefix.size());
    // The three dots leave 61 of the 64 bytes. The opening quote and the x take 2, and the other
    // 59 hold 29 whole characters and half of the next, so the cut steps back to 58. The closing
    // quote goes with the tail.
    EXPECT_EQ(shown, "\"x" + long_symbol.substr(1, 58) + "..., expected a boolean");
    EXPECT_NO_THROW((void)nlohmann::json(symbol.error()).dump());  // strict dump: throws on broken UTF-8

    // The call itself must still parse with 100,000 nested arrays. Only the decoder refuses it,
    // and writing the value out would put 200,000 brackets into the message.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const auto call = decode_call(R"(["set_depth", {"depth": )" + deep + "}]");
    ASSERT_TRUE(call.ok()) << call.error();
    const auto depth = decode_depth_arg(call->args, "depth", call->name);
    ASSERT_FALSE(depth.ok());
    EXPECT_EQ(depth.error(),
              "invalid args `depth` for command `set_depth`: invalid type: a sequence, expected a non-negative integer");

    // A text within the limit comes back unchanged. The dots count towards the limit: 5 - 3 leaves
    // 2 bytes of "abcdef".
    EXPECT_EQ(cut_utf8("short", 64), "short");
    EXPECT_EQ(cut_utf8("abcdef", 5), "ab...");
}

TEST_F(Commands, ExtraKeysAreIgnored) {
    const auto result = call(R"(["set_stats_visible", {"visible": false, "animate": true}])");
    ASSERT_TRUE(result.ok()) << result.error();
    // A command with nothing to return answers with JSON null.
    EXPECT_EQ(*result, "null");
    // The arguments may be left out of the array for a command that reads none.
    const auto after = call(R"(["get_state"])");
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after->find(R"("stats_visible":false)"), std::string::npos) << *after;
}

TEST_F(Commands, GetStateOfTheStartOptions) {
    // Replaces the fixture's state before the first call, as if the program had started with these
    // options; the first element takes the place of the program name. The -3 comes back as given,
    // not raised to a lower limit, and --luld-enabled is accepted but has no field in this reply.
    state = std::make_shared<AppState>(runtime.executor(),
                                       parse_args(std::vector<std::string>{"varnholt", "--depth", "5", "--ibkr-rows",
                                                                           "-3", "--luld-enabled"})
                                           .args);
    const auto result = call(R"(["get_state", {}])");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result,
              R"({"symbol":null,"connected":false,"starting":false,"depth":5,"ibkr_rows":-3,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false})");
}

TEST_F(Commands, AlwaysOnTopIsStoredThenAppliedToTheMainWindow) {
    const auto result = call(R"(["set_always_on_top", {"enabled": true}])");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "null");
    // Compares the whole list, so a second window call would fail the test too.
    EXPECT_EQ(fake.always_on_top_calls(), std::vector<bool>{true});
    const auto state_json = call(R"(["get_state", {}])");
    EXPECT_NE(state_json->find(R"("always_on_top":true)"), std::string::npos);
}

// A failing window call is the command's error, but the wish is kept.
TEST_F(Commands, WindowErrorsReachThePage) {
    // From here on window calls fail with this text, which must come back unchanged as the
    // command's error.
    fake.fail_window_calls("no window manager");
    const auto top = call(R"(["set_always_on_top", {"enabled": true}])");
    ASSERT_FALSE(top.ok());
    EXPECT_EQ(top.error(), "no window manager");
    // The value is stored although the window refused it.
    EXPECT_NE(call(R"(["get_state", {}])")->find(R"("always_on_top":true)"), std::string::npos);

    fake.fail_window_calls("window `main` not found");
    const auto close = call(R"(["close_window", {}])");
    ASSERT_FALSE(close.ok());
    EXPECT_EQ(close.error(), "window `main` not found");
}

// The Flow box is kept for the run and told to a page that loads again.
TEST_F(Commands, FlowSwitchIsKeptInTheViewState) {
    // Asks again at each use, so every check sees the state after the call before it. It
    // dereferences the result unchecked and so relies on get_view_state succeeding.
    const auto view = [&] { return *call(R"(["get_view_state", {}])"); };
    EXPECT_NE(view().find(R"("flow_enabled":false)"), std::string::npos) << view();
    ASSERT_EQ(*call(R"(["set_flow_enabled", {"enabled": true}])"), "null");
    EXPECT_NE(view().find(R"("flow_enabled":true)"), std::string::npos) << view();
    // Switching off as well shows that the command stores the value it is given, not just true.
    ASSERT_EQ(*call(R"(["set_flow_enabled", {"enabled": false}])"), "null");
    EXPECT_NE(view().find(R"("flow_enabled":false)"), std::string::npos) << view();
    EXPECT_TRUE(fake.events().empty()) << "the switch itself sends nothing";
}

// The Map box likewise, with the window widened for the map's pane while it is
// on; the map's history is empty until a session fills it.
TEST_F(Commands, MapSwitchIsKeptInTheViewStateAndItsHistoryAnswers) {
    const auto view = [&] { return *call(R"(["get_view_state", {}])"); };
    EXPECT_NE(view().find(R"("map_enabled":false)"), std::string::npos) << view();
    ASSERT_EQ(*call(R"(["set_map_enabled", {"enabled": true}])"), "null");
    EXPECT_NE(view().find(R"("map_enabled":true)"), std::string::npos) << view();
    // Uses the largest count and column_ms allowed, which shows that both limits are inclusive;
    // together they span 2000 * 10 s = 20,000 s. The reply repeats column_ms even when there are
    // no columns.
    const auto history = call(R"(["map_history", {"to": 1765809000000, "count": 2000, "column_ms": 10000}])");
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_EQ(*history, R"({"column_ms":10000,"columns":[]})");
    ASSERT_EQ(*call(R"(["set_map_enabled", {"enabled": false}])"), "null");
    EXPECT_NE(view().find(R"("map_enabled":false)"), std::string::npos) << view();
    EXPECT_TRUE(fake.events().empty()) << "the switch itself sends nothing";
    // Each switch sets the extra width outright, 480 for on and 0 for off, in call order. This is
    // checked before window calls are made to fail, so it covers just the two calls that worked.
    EXPECT_EQ(fake.extra_widths(), (std::vector<int>{480, 0}));
    // A window that cannot grow leaves the map on.
    fake.fail_window_calls("no window");
    // Unlike set_always_on_top, this command still answers null when the window call fails.
    ASSERT_EQ(*call(R"(["set_map_enabled", {"enabled": true}])"), "null");
    EXPECT_NE(view().find(R"("map_enabled":true)"), std::string::npos) << view();
}

// Why the command line was ignored is told to a page that loads until the
// first session start, which sets the symbol.
TEST_F(Commands, CommandLineNoticeIsToldUntilTheFirstSessionStart) {
    // Holds no quotes or backslashes, so it stands in the JSON exactly as written here and can be
    // searched for without escaping.
    const std::string notice = "Command line ignored (unknown option --prot); starting with all defaults";
    const auto view = [&] { return *call(R"(["get_view_state", {}])"); };
    EXPECT_NE(view().find(R"("command_line_notice":null)"), std::string::npos) << view();
    // The notice enters through the constructor, so it takes a new state; the check above ran on
    // the fixture's own, which has none.
    state = std::make_shared<AppState>(runtime.executor(), Args{}, notice);
    EXPECT_NE(view().find(R"("command_line_notice":")" + notice + R"(")"), std::string::npos) << view();
    // Does by hand the one part of a session start that matters here. symbol sits behind an
    // asynchronous lock, so it has to be set from a coroutine. The state is passed as a parameter,
    // which the coroutine frame keeps alive; a capture would live in the lambda object instead.
    wait([](SharedState s) -> boost::asio::awaitable<void> { *co_await s->symbol.lock() = "AAPL"; }(state));
    EXPECT_NE(view().find(R"("command_line_notice":null)"), std::string::npos) << view();
}

// A price alert needs a positive number and a running symbol; the Sound box is
// kept for the run and told to a page that loads again.
TEST_F(Commands, AlertCommandsCheckTheirArgumentsAndTheSoundBoxIsKept) {
    // Arguments are checked before the symbol: 187.25 is the one price here that passes the
    // decoder, and it is then refused because no symbol is running. -1 and 0.0 are numbers and so
    // invalid values, while the quoted 187.25 has the wrong type.
    const struct {
        const char* call;
        const char* error;
    } refused[] = {
        {R"(["toggle_price_alert", {}])", "invalid args `price` for command `toggle_price_alert`: missing field `price`"},
        {R"(["toggle_price_alert", {"price": "187.25"}])",
         "invalid args `price` for command `toggle_price_alert`: invalid type: string \"187.25\", expected a positive number"},
        {R"(["toggle_price_alert", {"price": null}])",
         "invalid args `price` for command `toggle_price_alert`: invalid type: null, expected a positive number"},
        {R"(["toggle_price_alert", {"price": -1}])",
         "invalid args `price` for command `toggle_price_alert`: invalid value: integer `-1`, expected a positive number"},
        {R"(["toggle_price_alert", {"price": 0.0}])",
         "invalid args `price` for command `toggle_price_alert`: invalid value: floating point `0.0`, expected a positive number"},
        {R"(["toggle_price_alert", {"price": 187.25}])", "No running symbol to set a price alert for"},
        {R"(["set_sound_enabled", {"enabled": 1}])",
         "invalid args `enabled` for command `set_sound_enabled`: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : refused) {
        const auto result = call(c.call);
        ASSERT_FALSE(result.ok()) << c.call;
        EXPECT_EQ(result.error(), c.error);
    }
    const auto view = [&] { return *call(R"(["get_view_state", {}])"); };
    // One search covers three neighbouring fields, so it also depends on their order. The refused
    // calls left no alert level behind and did not touch the sound switch.
    EXPECT_NE(view().find(R"("sound_enabled":true,"alert_levels":[],"alerts":[])"), std::string::npos) << view();
    // Sound starts on, unlike Flow and Map, so it is switched off first; switching it on first
    // would change nothing that the view state could show.
    ASSERT_EQ(*call(R"(["set_sound_enabled", {"enabled": false}])"), "null");
    EXPECT_NE(view().find(R"("sound_enabled":false)"), std::string::npos) << view();
    ASSERT_EQ(*call(R"(["set_sound_enabled", {"enabled": true}])"), "null");
    EXPECT_NE(view().find(R"("sound_enabled":true)"), std::string::npos) << view();
    EXPECT_TRUE(fake.events().empty()) << "nothing is sent for refused calls or the Sound box";
}

TEST_F(Commands, CloseWindowClosesTheMainWindow) {
    const auto result = call(R"(["close_window"])");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "null");
    // A count rather than a flag, so closing twice for one request would fail.
    EXPECT_EQ(fake.close_calls(), 1);
}

TEST(CommandTable, HoldsTheCommandsAndTheViewState) {
    std::vector<std::string> names;
    for (const auto& [name, command] : command_table()) {
        names.push_back(name);
    }
    // Compares the whole list in the order the table gives, which is alphabetical. Adding,
    // removing or renaming a command fails here until this list follows, and a new name belongs at
    // its sorted place, not at the end.
    EXPECT_EQ(names, (std::vector<std::string>{"close_window", "connect", "disconnect", "get_state",
                                               "get_view_state", "map_history", "set_always_on_top", "set_depth",
                                               "set_flow_enabled", "set_luld_enabled", "set_map_enabled",
                                               "set_recording", "set_sound_enabled", "set_stats_visible",
                                               "toggle_price_alert"}));
}

}  // namespace
}  // namespace varnholt::gui

/*
 * Pins the exact JSON text that to_text produces for the payloads: key order, number format, null
 * for absent values, escaping and the replacement of invalid UTF-8. Most tests fill a payload,
 * call to_text and compare the whole string, so a renamed, moved or dropped key fails at once.
 * Some text is written directly and some through a JSON document, and two tests hold those routes
 * against each other so that they cannot drift apart. The tests share no state; a deliberate
 * change to a payload's shape has to be made in the expected strings too.
 */
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnholt::gui {
namespace {

// Checks the payload twice, first with its optional parts unset and then filled: symbol and
// company_info go from null to a string and an object. The keys are present in both cases.
TEST(Contract, StatePayloadOfDefaults) {
    StatePayload s;
    s.depth = 15;
    s.ibkr_rows = 10;
    EXPECT_EQ(to_text(s),
              R"({"symbol":null,"connected":false,"starting":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false})");
    s.symbol = "ABAT";
    s.connected = true;
    // The largest 64-bit number has to come out digit for digit. A detour through double would
    // round it to 18446744073709551616.
    s.depth = std::numeric_limits<std::uint64_t>::max();
    s.ibkr_rows = -5;
    // The quotes inside the name test the escaping. The empty industry must stay "" and not turn
    // into null, which stands for no company info at all.
    s.company_info = CompanyInfoPayload{"American Battery \"ABAT\"", "", "Energy"};
    EXPECT_EQ(to_text(s),
              R"({"symbol":"ABAT","connected":true,"starting":false,"depth":18446744073709551615,"ibkr_rows":-5,)"
              R"("company_info":{"long_name":"American Battery \"ABAT\"","industry":"","category":"Energy"},)"
              R"("stats_visible":true,"always_on_top":false})");
}

// With no book the prices and the spread are null, while counters and sums keep their starting
// values. Integer fields print as 0 and doubles as 0.0, so the text also shows the kind of number.
TEST(Contract, DepthUpdateOfAnEmptyBook) {
    DepthUpdatePayload d;
    EXPECT_EQ(to_text(d),
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
              R"("pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,"upticks":0,"downticks":0,)"
              R"("total_volume":0.0,"vwap":0.0})");
}

TEST(Contract, DepthUpdateNumbers) {
    DepthUpdatePayload d;
    // Exchanges are written as two-element arrays of name and size, in the order given, and an
    // empty name is kept.
    d.bids = {AggregatedLevel{10.01, 500, {{"A", 300}, {"", 200}}}};
    d.asks = {AggregatedLevel{10.0, 100, {{"NSDQ", 100}}}};
    // Computed in doubles, this is -0.009999999999999787, not -0.01. The expected text holds all
    // the digits, so the writer must not round to cents.
    d.spread = 10.0 - 10.01;  // crossed: negative
    d.best_bid = 10.01;
    d.best_ask = 10.0;
    d.update_count = 18446744073709551615ull;
    // JSON has no notation for NaN or infinity, so both become null. For pressure_z that reads the
    // same as an unset value.
    d.pressure = std::numeric_limits<double>::quiet_NaN();
    d.pressure_z = std::numeric_limits<double>::infinity();
    d.cumulative_delta = -0.1;
    d.upticks = 4294967295u;
    // A whole number in a double field still gets its ".0" in the text.
    d.total_volume = 250000;
    d.vwap = 12.3021;
    EXPECT_EQ(to_text(d),
              R"({"bids":[{"price":10.01,"total_size":500,"exchanges":[["A",300],["",200]]}],)"
              R"("asks":[{"price":10.0,"total_size":100,"exchanges":[["NSDQ",100]]}],)"
              R"("spread":-0.009999999999999787,"best_bid":10.01,"best_ask":10.0,)"
              R"("update_count":18446744073709551615,"pressure":null,"pressure_z":null,)"
              R"("cumulative_delta":-0.1,"upticks":4294967295,"downticks":0,"total_volume":250000.0,"vwap":12.3021})");
}

// Covers what a level can hold beyond the usual: a negative price and size, no exchanges, a tiny
// price, and a name made of characters that need escaping.
TEST(Contract, DepthUpdateLevels) {
    DepthUpdatePayload d;
    d.bids = {AggregatedLevel{15.0, 500, {{"A", 300}, {"", 200}}}, AggregatedLevel{-0.25, -3, {}}};
    d.asks = {AggregatedLevel{1e-7, 0, {{"Q\"\\", 1}}}};
    // Compares only the part in front of the spread key, so the expected text stops without a
    // closing brace. This relies on spread coming straight after asks.
    const std::string text = to_text(d);
    EXPECT_EQ(text.substr(0, text.find(R"(,"spread")")),
              R"({"bids":[{"price":15.0,"total_size":500,"exchanges":[["A",300],["",200]]},)"
              R"({"price":-0.25,"total_size":-3,"exchanges":[]}],)"
              R"("asks":[{"price":1e-07,"total_size":0,"exchanges":[["Q\"\\",1]]}])");
}

// The hot events are written as text directly; every number and string must
// read as the document library writes it, which the other events still use.
TEST(Contract, TextWriterMatchesTheDocumentsDump) {
    // The arguments ask for compact output (-1), leave non-ASCII characters unescaped (false) and
    // replace invalid UTF-8 instead of throwing. The direct writer is measured against exactly
    // these settings.
    const auto dumped = [](const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // Generic, so that the argument's own type picks the append to test: double, the integer
    // widths, optional or string view.
    const auto written = [](const auto& value) {
        std::string out;
        json_text::append(out, value);
        return out;
    };
    // Picks values where formatting is easy to get wrong: negative zero, whole numbers, magnitudes
    // near a change from plain to exponent form, and the smallest and largest doubles. 0.1 + 0.2
    // needs 17 digits, and 9007199254740993 is one above 2^53, so it is already stored as
    // 9007199254740992.
    const double doubles[] = {0.0, -0.0, 1.0, 15.0, -15.0, 10.01, -0.25, 187.52, 0.1 + 0.2, 12.3021, 250000.0, 1e6,
                              123456789012345.6, 999999999999999.0, 1e15, 1e16, 1.5e17, 0.001, 0.00012, 1e-4, 1e-5,
                              1.25e-5, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.5e300,
                              4503599627370497.0, 9007199254740993.0};
    for (const double value : doubles) {
        EXPECT_EQ(written(value), dumped(Json(value))) << value;
    }
    // Prices in cents and sizes as they come from the market.
    for (std::int64_t cents = 1; cents < 2'000'000; cents += 997) {
        // Steps of 997 cents keep changing the last digits: 0.01, 9.98, 19.95 and so on, about
        // 2,000 prices up to just under 20,000.
        const double price = static_cast<double>(cents) / 100.0;
        // ASSERT stops at the first mismatch; a broken format would otherwise report thousands of
        // them.
        ASSERT_EQ(written(price), dumped(Json(price))) << cents;
        ASSERT_EQ(written(price * 37.0), dumped(Json(price * 37.0))) << cents;
    }
    for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(written(value), "null");
    }
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()}) {
        // The lowest value is the hard one: its positive counterpart does not fit the type, so a
        // writer that simply flips the sign would overflow.
        EXPECT_EQ(written(value), dumped(Json(value)));
    }
    // These two would read as -1 if they were handled as signed numbers of the same width.
    EXPECT_EQ(written(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(written(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(written(std::int32_t{-7}), "-7");
    EXPECT_EQ(written(std::optional<double>{}), "null");
    EXPECT_EQ(written(std::optional<std::int64_t>{-3}), "-3");
    // Besides quotes, backslashes and control characters, the list has broken UTF-8. "\xe2\x82" is
    // a three-byte character cut after two bytes and "\xc3" is the first of two, so the writer
    // must not read past the end. In "Soci\xe9t\xe9" the byte \xe9 announces a longer character,
    // but the t after it must survive.
    const std::string_view strings[] = {"",       "NSDQ",          "a\"b",      "back\\slash", "\"\"\\",
                                        "tab\t",  "\x01\x1f\x7f", "Ünïcode",    "\xff",         "Soci\xe9t\xe9",
                                        "\xc3",   "q\"\xc3",      "\xe2\x82", "end\\"};
    for (const std::string_view text : strings) {
        EXPECT_EQ(written(text), dumped(Json(std::string(text)))) << text;
    }
}

// The payloads are filled by position, so changing the order of a struct's fields would put these
// values in the wrong places.
TEST(Contract, SmallRecords) {
    EXPECT_EQ(to_text(ConnectionStatusPayload{true, "ABAT", 15}), R"({"connected":true,"symbol":"ABAT","ibkr_rows":15})");
    // A missing symbol is null, and the negative row count passes through without being clamped.
    EXPECT_EQ(to_text(ConnectionStatusPayload{false, std::nullopt, -1}),
              R"({"connected":false,"symbol":null,"ibkr_rows":-1})");
    EXPECT_EQ(to_text(TradeUpdate{"09:05:00", 12.5, -1, ""}),
              R"({"time":"09:05:00","price":12.5,"size":-1,"exchange":""})");
    EXPECT_EQ(to_text(LuldUpdatePayload{"ABAT", 12.0, 0.0, std::nullopt}),
              R"({"symbol":"ABAT","limit_up":12.0,"limit_down":0.0,"indicator":null})");
    // Exponents carry a sign and at least two digits: 1e+21 and 1e-07.
    EXPECT_EQ(to_text(LuldUpdatePayload{"", 1e21, 1e-7, "A"}),
              R"({"symbol":"","limit_up":1e+21,"limit_down":1e-07,"indicator":"A"})");
    EXPECT_EQ(to_text(LuldConnectionStatusPayload{true}), R"({"connected":true})");
    // The line break is escaped as \n, while the accented letters stay as UTF-8 bytes.
    EXPECT_EQ(to_text(CompanyInfoPayload{"Ünïcode\n", "", ""}),
              "{\"long_name\":\"Ünïcode\\n\",\"industry\":\"\",\"category\":\"\"}");
}

TEST(Contract, NewEventRecords) {
    EXPECT_EQ(to_text(SessionStartingPayload{"ABAT"}), R"({"symbol":"ABAT"})");
    EXPECT_EQ(to_text(SessionErrorPayload{"ABAT", "IBKR connect failed: x"}),
              R"({"symbol":"ABAT","message":"IBKR connect failed: x"})");
    // The message ends in a parenthesis right before a quote, which would close a plain R"( string
    // early; hence the j delimiter.
    EXPECT_EQ(to_text(StreamStatusPayload{"depth", false, 354, "No market-depth permission for ABAT (354)"}),
              R"j({"stream":"depth","available":false,"code":354,"message":"No market-depth permission for ABAT (354)"})j");
    EXPECT_EQ(to_text(TwsStatusPayload{"lost", 1100, "lost"}), R"({"state":"lost","code":1100,"message":"lost"})");
    EXPECT_EQ(to_text(TradingStatusPayload{"ABAT", true, "paused"}),
              R"({"symbol":"ABAT","halted":true,"kind":"paused"})");
    EXPECT_EQ(to_text(TradingStatusPayload{"ABAT", false, "none"}), R"({"symbol":"ABAT","halted":false,"kind":"none"})");
    // Only some of the flags are set, so a flag written under a neighbour's key would show up in
    // the text.
    ViewStatePayload view;
    view.luld_enabled = true;
    view.halted = true;
    view.halt_kind = "paused";
    view.flow_enabled = true;
    view.map_enabled = true;
    EXPECT_EQ(to_text(view),
              R"({"luld_enabled":true,"luld_connected":false,"halted":true,"halt_kind":"paused","flow_enabled":true,)"
              R"("recording":false,"map_enabled":true,"command_line_notice":null,)"
              R"("sound_enabled":true,"alert_levels":[],"alerts":[]})");
    // A second, untouched payload shows the defaults: everything is off except the sound,
    // halt_kind is "none", and the notice is text here where the first one had null.
    ViewStatePayload fresh;
    fresh.command_line_notice = "Command line ignored (x)";
    EXPECT_EQ(to_text(fresh),
              R"({"luld_enabled":false,"luld_connected":false,"halted":false,"halt_kind":"none","flow_enabled":false,)"
              R"j("recording":false,"map_enabled":false,"command_line_notice":"Command line ignored (x)",)j"
              R"("sound_enabled":true,"alert_levels":[],"alerts":[]})");
    EXPECT_EQ(to_text(RecordingStatusPayload{false, "/data/AAPL.vrec", "Recording stopped: the disk is full"}),
              R"({"recording":false,"path":"/data/AAPL.vrec","message":"Recording stopped: the disk is full"})");
}

TEST(Contract, AlertRecords) {
    // The time is in milliseconds since the Unix epoch. Taking whole days off 1765809005 seconds
    // leaves 52205, which is 14:30:05, the time named in the body.
    EXPECT_EQ(to_text(AlertPayload{"AAPL", "print", "AAPL: print", "12,000 shares at 187.25, 14:30:05 UTC",
                                   1765809005000}),
              R"({"symbol":"AAPL","kind":"print","title":"AAPL: print","body":"12,000 shares at 187.25, 14:30:05 UTC",)"
              R"("time":1765809005000})");
    EXPECT_EQ(to_text(AlertLevelsPayload{"AAPL", {187.0, 187.25}}), R"({"symbol":"AAPL","levels":[187.0,187.25]})");
    // A symbol without levels sends an empty list, not null.
    EXPECT_EQ(to_text(AlertLevelsPayload{"MSFT", {}}), R"({"symbol":"MSFT","levels":[]})");
    ViewStatePayload view;
    view.sound_enabled = false;
    view.alert_levels = {187.5};
    view.alerts = {AlertPayload{"AAPL", "halt", "AAPL: halt", "HALTED at 14:30:05 UTC", 1765809005000}};
    // Parses the text and looks at three keys only, since NewEventRecords pins the full shape.
    // Parsing also proves that the text is valid JSON.
    const auto json = Json::parse(to_text(view));
    EXPECT_EQ(json.at("sound_enabled"), false);
    EXPECT_EQ(json.at("alert_levels").dump(), "[187.5]");
    // A nested alert has the same keys in the same order as one sent alone. The comparison needs a
    // Json type that keeps the order it read; a sorting one would put body first.
    EXPECT_EQ(json.at("alerts").dump(),
              R"([{"symbol":"AAPL","kind":"halt","title":"AAPL: halt","body":"HALTED at 14:30:05 UTC","time":1765809005000}])");
}

TEST(Contract, FlowUpdate) {
    FlowUpdatePayload f;
    EXPECT_EQ(to_text(f), R"({"update_count":0,"window":60,"large_size":null,"bids":[],"asks":[]})");
    f.update_count = 42;
    f.window = 5;
    f.flow.large_size = 300.0;
    // The writer copies the fields and adds nothing up: the venues change by -300 and 900, yet the
    // level keeps the -300 it was given. The large mark is likewise separate for the level and for
    // each venue.
    f.flow.bids = {flow::LevelFlow{10.0, 0, 1200, -300, true, {{"ARCA", 0, -300, false}, {"", 900, 900, true}}}};
    // An unset change is null, which keeps "not known" apart from a change of 0.
    f.flow.asks = {flow::LevelFlow{10.01, 7, 0, std::nullopt, false, {}}};
    EXPECT_EQ(to_text(f),
              R"({"update_count":42,"window":5,"large_size":300.0,)"
              R"("bids":[{"price":10.0,"bought":0,"sold":1200,"change":-300,"large":true,"venues":[)"
              R"({"venue":"ARCA","size":0,"change":-300,"large":false},{"venue":"","size":900,"change":900,"large":true}]}],)"
              R"("asks":[{"price":10.01,"bought":7,"sold":0,"change":null,"large":false,"venues":[]}]})");
    // Venue codes from TWS that are not UTF-8 are replaced, not thrown on.
    f.flow.asks[0].venues = {{"\xff", 1, 1, false}};
    EXPECT_NE(to_text(f).find("\"venue\":\"\ufffd\""), std::string::npos);
}

// TWS texts are not always UTF-8 (a venue or company name in Latin-1): the
// event still goes out, with the bad bytes replaced, instead of throwing.
// A map column goes to the page as an event (text written straight) and in
// map_history's answer (a document): the two read the same.
TEST(Contract, MapColumnAsEventAndInTheHistory) {
    MapColumnPayload with_book;
    with_book.t = 1'765'809'000'100;
    with_book.bid = 187.23;
    with_book.ask = 187.25;
    // Levels become one flat list of price and size, so three levels give six numbers. Trades are
    // flattened in the same way with four numbers each, eight for the two below. A reader has to
    // step by 2 and by 4.
    with_book.levels = {{187.22, 300}, {187.23, 1200}, {187.25, 800}};
    with_book.trades = {{187.25, 200, 0, 0}, {187.23, 0, 100, 7}};
    with_book.luld = std::pair(178.0, 196.5);
    MapColumnPayload gap;
    gap.t = 1'765'809'000'200;
    gap.ms = 1000;
    gap.step = 0.0001;
    // The book fields and luld stay unset in this column, so the text has nulls and empty lists,
    // but no key is left out.
    gap.gap = true;
    gap.halted = true;
    EXPECT_EQ(to_text(with_book),
              R"({"t":1765809000100,"ms":100,"step":0.01,"bid":187.23,"ask":187.25,)"
              R"("levels":[187.22,300,187.23,1200,187.25,800],"trades":[187.25,200,0,0,187.23,0,100,7],)"
              R"("gap":false,"halted":false,"luld":[178.0,196.5]})");
    EXPECT_EQ(to_text(gap), R"({"t":1765809000200,"ms":1000,"step":0.0001,"bid":null,"ask":null,"levels":[],)"
                            R"("trades":[],"gap":true,"halted":true,"luld":null})");
    MapHistoryPayload history;
    // The history's own width is separate from the columns' ms: the first column still says 100
    // inside a history of 1000.
    history.column_ms = 1000;
    history.columns = {with_book, gap};
    // The expected answer is assembled from the event texts checked above, so any difference
    // between the two ways of writing a column fails here.
    EXPECT_EQ(to_text(history), R"({"column_ms":1000,"columns":[)" + to_text(with_book) + "," + to_text(gap) + "]}");
}

TEST(Contract, InvalidUtf8FromOutsideIsReplacedNotThrown) {
    // In Latin-1 \xe9 is a whole letter, but in UTF-8 it opens a three-byte character that never
    // follows. Each such byte becomes one U+FFFD, and the plain letter behind it is kept.
    const std::string latin1_name = "Soci\xe9t\xe9 G\xe9n\xe9rale";
    std::string text;
    // The JSON library's default is to throw on invalid UTF-8 when dumping, so this also guards
    // the choice of error handler.
    ASSERT_NO_THROW(text = to_text(CompanyInfoPayload{latin1_name, "Banks\xff", ""}));
    EXPECT_EQ(text, "{\"long_name\":\"Soci\ufffdt\ufffd G\ufffdn\ufffdrale\",\"industry\":\"Banks\ufffd\",\"category\":\"\"}");
    // Here the character is cut off by the end of the string; the single leftover byte still gives
    // one replacement.
    ASSERT_NO_THROW(text = to_text(TradeUpdate{"09:05:00", 1.0, 1, "\xc3"}));
    EXPECT_EQ(text, "{\"time\":\"09:05:00\",\"price\":1.0,\"size\":1,\"exchange\":\"\ufffd\"}");
}

}  // namespace
}  // namespace varnholt::gui

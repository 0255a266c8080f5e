// The alert rules: level crossing from either side, the LULD approach and its
// re-arming, the print threshold, halts, the connection's states, and the
// throttle's bursts. Times are handed in, so every case is exact.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varnholt/alerts/rules.hpp"
#include "varnholt/alerts/throttle.hpp"
#include "varnholt/shares.hpp"

namespace varnholt::alerts {
namespace {

// These tests drive the alert rules through plain calls and check what comes out. A Rules object
// is given a symbol with start(), then fed trades, bands, halts and link states, and it appends
// finished alerts to a vector the caller owns, so a test clears that vector before it counts
// afresh. PriceLevels and LuldApproach are also tested directly, without a Rules object around
// them. Throttle takes alerts one at a time and either passes them at once or holds them as a
// Burst, which Rules::summarize() turns back into a single alert. Most expected times are offsets
// in milliseconds from this start.
constexpr std::int64_t t0 = 1'765'809'000'000;  // 14:30:00 UTC

// Comparing the whole list of bodies checks number, order and wording in one expectation.
std::vector<std::string> bodies(const std::vector<Alert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.body);
    return out;
}

// The time is fixed at 14:30:01 because the trades after the level is set carry that text. The
// bare {} prints the shortest form of a double, so a level of 10.00 reads "10" here, as it must in
// the real body.
std::string fmt_level_body(double level, double price) {
    return fmt::format("Level {} reached: {} x 100 at 14:30:01 UTC", level, price);
}

struct LevelCase {
    const char* name;
    std::vector<double> before;  // trades before the level is set
    double level;
    std::vector<double> after;   // trades after
    // Counted from 0; nullopt means that the level must not fire and must still be set at the end.
    std::optional<std::size_t> fires_at;  // index into `after`
};

class LevelCrossing : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelCrossing, FiresOnceOnTheTradeAtOrThroughIt) {
    const auto& c = GetParam();
    // Default settings leave print alerts off, and no band is given, so what lands in the output
    // can only come from the level.
    Rules rules({});
    rules.start("AAPL");
    std::vector<Alert> out;
    // These trades give the rules a last price, which decides the side the level is approached
    // from. With an empty list the level has no side until the first trade afterwards.
    for (double p : c.before) rules.on_trade(p, 100, "14:30:00", t0, out);
    ASSERT_TRUE(out.empty());
    ASSERT_EQ(rules.toggle_level(c.level), PriceLevels::Toggle::added);
    std::optional<std::size_t> fired;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
        // The return value says whether the list of levels changed, which for a trade means that
        // one fired. The loop runs on after the hit, so a second firing would be caught.
        const bool changed = rules.on_trade(c.after[i], 100, "14:30:01", t0, out);
        if (changed) {
            ASSERT_FALSE(fired) << "fired twice";
            fired = i;
        }
    }
    // Both sides are optionals, so this also fails when a level fires that should not, or stays
    // silent when it should fire.
    EXPECT_EQ(fired, c.fires_at);
    if (c.fires_at) {
        // ASSERT rather than EXPECT, because the lines below index into the vector and must not
        // run when it is empty.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, Kind::level);
        EXPECT_EQ(out[0].title, "AAPL: price level");
        EXPECT_EQ(out[0].body, fmt_level_body(c.level, c.after[*c.fires_at]));
        // A level that fires removes itself, which is why later trades beyond it stay quiet.
        EXPECT_TRUE(rules.levels().empty());
    } else {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(rules.levels(), std::vector<double>{c.level});
    }
}

// The side matters most where the level equals the last trade: from 10.00, a trade at 10.02 puts
// the level below the price, 10.01 is still above it, and 9.99 goes through, so index 2 fires.
// With no earlier trade, 10.04 only sets the side and 9.98 fires. The names become part of the
// test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevelCrossing,
    ::testing::Values(
        LevelCase{"AboveFiresAtIt", {10.00}, 10.05, {10.01, 10.04, 10.05, 10.06}, 2},
        LevelCase{"AboveFiresWhenAGapJumpsThroughIt", {10.00}, 10.05, {10.02, 10.09}, 1},
        LevelCase{"AboveNeverReached", {10.00}, 10.05, {10.01, 9.90, 10.04}, std::nullopt},
        LevelCase{"BelowFiresAtIt", {10.00}, 9.95, {9.99, 9.95}, 1},
        LevelCase{"BelowFiresWhenAGapFallsThroughIt", {10.00}, 9.95, {9.97, 9.90}, 1},
        LevelCase{"BelowNotFiredByTradesAbove", {10.00}, 9.95, {10.10, 10.20}, std::nullopt},
        LevelCase{"AtTheLastFiresOnTheNextTradeAtIt", {10.00}, 10.00, {10.00}, 0},
        LevelCase{"AtTheLastTakesTheSideThePriceLeavesTo", {10.00}, 10.00, {10.02, 10.01, 9.99}, 2},
        LevelCase{"AtTheLastIsNotFiredByMovingAway", {10.00}, 10.00, {10.02, 10.03}, std::nullopt},
        LevelCase{"BeforeAnyTradeFiresOnlyOnceItHasASide", {}, 10.00, {10.04, 9.98}, 1},
        LevelCase{"BeforeAnyTradeFiresAtIt", {}, 10.00, {10.00}, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PriceLevels, ToggleKeepsThemSortedRemovesTheSamePriceAndIsBounded) {
    PriceLevels levels;
    EXPECT_EQ(levels.toggle(10.05), PriceLevels::Toggle::added);
    EXPECT_EQ(levels.toggle(9.95), PriceLevels::Toggle::added);
    EXPECT_EQ(levels.toggle(10.00), PriceLevels::Toggle::added);
    EXPECT_EQ(levels.levels(), (std::vector<double>{9.95, 10.00, 10.05}));
    // 0.1 + 0.2 style noise is the same tick.
    EXPECT_EQ(levels.toggle(10.05 + 1e-12), PriceLevels::Toggle::removed);
    // Noise on the low side must match too, so cutting off the digits would not do: 9.95 - 1e-12
    // would fall to the tick below.
    EXPECT_EQ(levels.toggle(9.95 - 1e-12), PriceLevels::Toggle::removed);
    EXPECT_EQ(levels.levels(), std::vector<double>{10.00});
    // Counting starts at 1 because 10.00 is still in the list, so the loop ends with exactly
    // max_levels. The prices lie a cent apart so that none toggles an earlier one off.
    for (std::size_t i = 1; i < PriceLevels::max_levels; ++i) {
        ASSERT_EQ(levels.toggle(20.0 + static_cast<double>(i) * 0.01), PriceLevels::Toggle::added);
    }
    EXPECT_EQ(levels.toggle(5.0), PriceLevels::Toggle::full);
    EXPECT_EQ(levels.toggle(10.00), PriceLevels::Toggle::removed);  // removing still works when full
}

TEST(PriceLevels, OneTradeThroughSeveralLevelsFiresThemAll) {
    PriceLevels levels;
    std::vector<double> fired;
    // This first trade only sets the last price, so the levels added next lie on known sides of
    // 10.00.
    levels.on_trade(10.00, fired);
    levels.toggle(10.01);
    levels.toggle(10.03);
    levels.toggle(10.10);
    levels.toggle(9.90);
    // The move from 10.00 to 10.05 covers 10.01 and 10.03. It stops short of 10.10 and goes away
    // from 9.90, so those two stay set.
    levels.on_trade(10.05, fired);
    EXPECT_EQ(fired, (std::vector<double>{10.01, 10.03}));
    EXPECT_EQ(levels.levels(), (std::vector<double>{9.90, 10.10}));
}

TEST(Rules, ANewSymbolClearsTheLevelsTheSameSymbolKeepsThemAndItsLastTrade) {
    Rules rules({});
    // start() returns true only when it cleared levels, so a first start gives false.
    EXPECT_FALSE(rules.start("AAPL"));
    std::vector<Alert> out;
    rules.on_trade(10.00, 100, "14:30:00", t0, out);
    rules.toggle_level(10.05);
    // Reconnected to the same symbol: the price went through the level meanwhile.
    EXPECT_FALSE(rules.start("AAPL"));
    // The level at 10.05 was set with the last trade at 10.00, so 10.10 is a crossing. Had the
    // restart lost that side, this trade would merely set a new one and nothing would fire.
    EXPECT_TRUE(rules.on_trade(10.10, 100, "14:31:00", t0, out));
    ASSERT_EQ(out.size(), 1u);
    // The earlier level went when it fired, so another is needed for the change of symbol to have
    // something to clear.
    rules.toggle_level(10.20);
    EXPECT_TRUE(rules.start("MSFT"));
    EXPECT_TRUE(rules.levels().empty());
    EXPECT_FALSE(rules.start("AAPL"));  // nothing left to clear
}

TEST(LuldApproach, AlertsOncePerApproachAndRearmsHalfTheDistanceFurtherOut) {
    // 1%: near up within 1.00 of 100, armed again beyond 1.50; near down within 0.80 of 80, again beyond 1.20.
    LuldApproach approach(1.0);
    // The distance is a percentage of the limit, so without a band there is nothing to measure
    // against.
    EXPECT_FALSE(approach.on_trade(99.5).up) << "no band, no alert";
    approach.set_band(BandLimits{80.0, 100.0});
    struct Step {
        double price;
        bool up;
        bool down;
    };
    const std::vector<Step> steps = {
        {90.0, false, false},  {98.99, false, false}, {99.0, true, false},   // reaches 1.00 from up
        {99.5, false, false},  {98.6, false, false},                         // still within 1.5: not armed
        {99.2, false, false},  {98.4, false, false},                         // out beyond 1.50: armed again
        {99.1, true, false},   {101.0, false, false},                        // past the limit stays near
        {80.8, false, true},   {80.5, false, false}, {81.3, false, false}, {80.1, false, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Every trade is checked against both limits, and each side keeps its own arming. At 80.8
        // the down side fires, 81.3 is 1.30 away and arms it again, and 80.1 fires once more.
        const auto reached = approach.on_trade(steps[i].price);
        EXPECT_EQ(reached.up, steps[i].up) << "step " << i << " at " << steps[i].price;
        EXPECT_EQ(reached.down, steps[i].down) << "step " << i << " at " << steps[i].price;
    }
    // A new band keeps the arming (the feed resends it every few seconds); a reset arms both.
    approach.set_band(BandLimits{80.1, 100.1});
    // The last step at 80.1 used up the down side. The trade at 80.2 is only 0.10 from the new
    // limit, so silence here shows that set_band() did not arm it again.
    EXPECT_FALSE(approach.on_trade(80.2).down);
    approach.reset();
    approach.set_band(BandLimits{80.0, 100.0});
    EXPECT_TRUE(approach.on_trade(80.2).down);
}

TEST(Rules, TradeAlertsSayWhatTradedWhereAndWhen) {
    // The first setting is the LULD distance in percent, the second the smallest print that
    // alerts.
    Rules rules({0.5, 10'000});
    rules.start("AAPL");
    rules.on_band(BandLimits{180.0, 200.0});
    std::vector<Alert> out;
    // One share under the print size, and 10 away from either limit, where 0.5% of 200 is 1.00.
    rules.on_trade(190.0, 9'999, "14:30:00", t0, out);
    EXPECT_TRUE(out.empty()) << "below the print size, far from the band";
    // Exactly 10,000 shares counts as a print, and 199.5 is 0.50 from the limit, so one trade
    // raises two alerts, the LULD one first.
    rules.on_trade(199.5, 10'000, "14:30:01", t0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, Kind::luld);
    EXPECT_EQ(out[0].title, "AAPL: LULD");
    EXPECT_EQ(out[0].body, "199.5 within 0.5% of limit up 200 at 14:30:01 UTC");
    EXPECT_EQ(out[1].kind, Kind::print);
    EXPECT_EQ(out[1].title, "AAPL: print");
    EXPECT_EQ(out[1].body, "10,000 shares at 199.5, 14:30:01 UTC");
    EXPECT_EQ(out[1].sound, Sound::notice);
    EXPECT_EQ(out[1].time_ms, t0);

    // A percentage that is not a round binary fraction must still be printed as 0.9. The missing
    // print size leaves LULD as the only possible alert.
    Rules odd_percent({0.9, std::nullopt});
    odd_percent.start("AAPL");
    odd_percent.on_band(BandLimits{90.0, 100.0});
    out.clear();
    odd_percent.on_trade(99.5, 100, "14:30:02", t0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].body, "99.5 within 0.9% of limit up 100 at 14:30:02 UTC");

    Rules no_prints({});
    no_prints.start("AAPL");
    out.clear();
    no_prints.on_trade(190.0, 5'000'000, "14:30:00", t0, out);
    EXPECT_TRUE(out.empty()) << "prints are off unless a size is given";
}

// A halt alerts when its text changes, not on each report: the repeated PAUSED is dropped, while
// the move to HALTED alerts again. The times in the bodies come from the milliseconds, so t0 +
// 65'000 reads 14:31:05.
TEST(Rules, HaltStartAndEndEachAlertOnce) {
    Rules rules({});
    rules.start("AAPL");
    std::vector<Alert> out;
    rules.on_halt(false, "", t0, out);
    EXPECT_TRUE(out.empty()) << "not halted before";
    rules.on_halt(true, "PAUSED (LULD)", t0 + 5'000, out);
    rules.on_halt(true, "PAUSED (LULD)", t0 + 6'000, out);
    rules.on_halt(true, "HALTED", t0 + 7'000, out);
    rules.on_halt(false, "", t0 + 65'000, out);
    EXPECT_EQ(bodies(out), (std::vector<std::string>{"PAUSED (LULD) at 14:30:05 UTC", "HALTED at 14:30:07 UTC",
                                                     "Trading resumed at 14:31:05 UTC"}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].title, "AAPL: halt");
    EXPECT_EQ(out[0].sound, Sound::warning);
    EXPECT_EQ(out[1].sound, Sound::warning);
    EXPECT_EQ(out[2].sound, Sound::notice);
    // A new session is not halted until TWS says so.
    rules.on_halt(true, "HALTED", t0, out);
    // Starting again forgets the halt even for the same symbol; otherwise the same HALTED text
    // would count as a repeat and stay quiet.
    rules.start("AAPL");
    out.clear();
    rules.on_halt(true, "HALTED", t0, out);
    EXPECT_EQ(out.size(), 1u);
}

// The flag passed to on_tws_link() decides, not the text: a second broken message while the link
// is already down adds nothing, although its wording differs. This is unlike halts, where new
// wording alerts again.
TEST(Rules, ConnectionLostAmberAndTheirRestores) {
    Rules rules({});
    rules.start("AAPL");
    std::vector<Alert> out;
    rules.on_connected(t0, out);
    EXPECT_TRUE(out.empty()) << "a first connection is no restore";
    rules.on_tws_link(false, "Market data farm connection is OK:usfarm", t0, out);
    EXPECT_TRUE(out.empty()) << "up while up";
    rules.on_tws_link(true, "Market data farm connection is broken:usfarm", t0 + 1'000, out);
    rules.on_tws_link(true, "Connectivity between IB and Trader Workstation has been lost.", t0 + 2'000, out);
    rules.on_tws_link(false, "Market data farm connection is OK:usfarm", t0 + 3'000, out);
    rules.on_connection_lost("Connection to TWS lost: TWS closed the connection", t0 + 4'000, out);
    // Reconnecting calls start() before on_connected(), so the lost state has to outlive start(),
    // or the restore would never be announced. The second on_connected() finds nothing to restore.
    rules.start("AAPL");
    rules.on_connected(t0 + 9'000, out);
    rules.on_connected(t0 + 10'000, out);
    EXPECT_EQ(bodies(out), (std::vector<std::string>{
                               "TWS: Market data farm connection is broken:usfarm (14:30:01 UTC)",
                               "TWS: Market data farm connection is OK:usfarm (14:30:03 UTC)",
                               "Connection to TWS lost: TWS closed the connection (14:30:04 UTC)",
                               "Connection to TWS restored (14:30:09 UTC)",
                           }));
    std::vector<Sound> sounds;
    for (const auto& a : out) sounds.push_back(a.sound);
    EXPECT_EQ(sounds, (std::vector<Sound>{Sound::warning, Sound::notice, Sound::warning, Sound::notice}));
    for (const auto& a : out) EXPECT_EQ(a.title, "AAPL: connection");
}

// Title and sound keep the defaults of Alert; the throttle tests look only at kind, body and time.
Alert alert_of(Kind kind, std::string body, std::int64_t at) {
    Alert a;
    a.kind = kind;
    a.body = std::move(body);
    a.time_ms = at;
    return a;
}

// offer() returns true when the alert may go out now and false when the throttle has kept it. A
// kept alert comes out later through take_due(), once the time from next_due() is reached, so a
// caller must ask for it.
TEST(Throttle, OnePerKindPerSecondAndABurstGoesAsOne) {
    Throttle throttle(1000);
    ASSERT_TRUE(throttle.offer(alert_of(Kind::print, "p1", t0), t0));
    EXPECT_FALSE(throttle.next_due());
    // Another kind is not held up by prints.
    ASSERT_TRUE(throttle.offer(alert_of(Kind::level, "l1", t0 + 10), t0 + 10));
    EXPECT_FALSE(throttle.offer(alert_of(Kind::print, "p2", t0 + 100), t0 + 100));
    EXPECT_FALSE(throttle.offer(alert_of(Kind::print, "p3", t0 + 200), t0 + 200));
    EXPECT_FALSE(throttle.offer(alert_of(Kind::print, "p4", t0 + 999), t0 + 999));
    // Due one interval after p1 went out, however late the held alerts came.
    EXPECT_EQ(throttle.next_due(), t0 + 1000);
    EXPECT_TRUE(throttle.take_due(t0 + 999).empty());
    const auto due = throttle.take_due(t0 + 1000);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 3u);
    // Only the newest alert is kept with a count; the texts of p2 and p3 are gone.
    EXPECT_EQ(due[0].last.body, "p4");
    EXPECT_FALSE(throttle.next_due());
    // The burst started the next second: an alert now waits for its end.
    EXPECT_FALSE(throttle.offer(alert_of(Kind::print, "p5", t0 + 1500), t0 + 1500));
    EXPECT_EQ(throttle.next_due(), t0 + 2000);
    // While something is held, a later alert joins it even after the second is up, so order holds.
    EXPECT_FALSE(throttle.offer(alert_of(Kind::print, "p6", t0 + 2100), t0 + 2100));
    // Taken 100 ms after it was due, p5 and p6 still leave together as one burst.
    const auto late = throttle.take_due(t0 + 2100);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].count, 2u);
    // A second after the last one, an alert goes at once again.
    EXPECT_TRUE(throttle.offer(alert_of(Kind::print, "p7", t0 + 3100), t0 + 3100));
    // A clock stepped back ends the interval instead of holding alerts for an hour.
    EXPECT_TRUE(throttle.offer(alert_of(Kind::print, "p8", t0 - 3'600'000), t0 - 3'600'000));
}

TEST(Rules, ABurstIsSummedIntoOneAlert) {
    Rules rules({1.0, 10'000});
    rules.start("AAPL");
    // The burst is built by hand, as the throttle would return it: the last alert and the number
    // it stands for. The 10,000+ in the summary comes from the print size given to the rules, not
    // from the burst.
    Burst burst{alert_of(Kind::print, "12,000 shares at 187.25, 14:30:05 UTC", t0), 5};
    burst.last.title = "AAPL: print";
    const Alert summed = rules.summarize(burst);
    EXPECT_EQ(summed.title, "AAPL: print");
    EXPECT_EQ(summed.body, "5 prints of 10,000+ shares; the last: 12,000 shares at 187.25, 14:30:05 UTC");
    // A burst of one keeps its own body, with no count in front.
    burst.count = 1;
    EXPECT_EQ(rules.summarize(burst).body, "12,000 shares at 187.25, 14:30:05 UTC");
}

TEST(Format, SharesAndTimes) {
    EXPECT_EQ(format_shares(0), "0");
    EXPECT_EQ(format_shares(999), "999");
    EXPECT_EQ(format_shares(1000), "1,000");
    EXPECT_EQ(format_shares(1234567), "1,234,567");
    EXPECT_EQ(format_shares(-1234), "-1,234");
    // The smallest 64-bit value has no positive counterpart in the same type, so plain negation
    // before grouping the digits would overflow.
    EXPECT_EQ(format_shares(INT64_MIN), "-9,223,372,036,854,775,808");
    // The offset is 1 h 2 min 3.456 s, so 14:30:00 becomes 15:32:03 and the fraction is dropped,
    // not rounded.
    EXPECT_EQ(format_utc_time(t0 + 3'723'456), "15:32:03 UTC");
    EXPECT_EQ(to_string(Kind::connection), std::string("connection"));
}

}  // namespace
}  // namespace varnholt::alerts

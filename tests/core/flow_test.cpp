/*
 * Checks the chain from single trades to the annotated depth ladder. TradeClassifier gives each
 * trade a side, TradeFlow adds up bought and sold sizes per price over a sliding window, and
 * BookFlow compares successive ladders and joins them with those volumes into a FlowView. Times
 * are passed in as offsets from a fixed `t0`, so window edges are tested to the millisecond
 * without waiting. Both TradeFlow and BookFlow keep state between calls, so the order of the calls
 * within a case is part of what is tested.
 */
#include "varnholt/flow.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <vector>

namespace varnholt::flow {

// gtest finds PrintTo by argument-dependent lookup, so these overloads stand outside the unnamed
// namespace below. Without them a failure would show raw values or bytes.
void PrintTo(Aggressor a, std::ostream* os) {
    *os << (a == Aggressor::buy ? "buy" : a == Aggressor::sell ? "sell" : "none");
}

void PrintTo(const VenueFlow& v, std::ostream* os) {
    *os << "{" << v.venue << " size=" << v.size << " change=" << v.change << (v.large ? " large" : "") << "}";
}

namespace {

using namespace std::chrono_literals;

// The clock's epoch, used as a fixed origin; no test here reads the real time.
const Clock::time_point t0{};

constexpr auto none = Aggressor::none;
constexpr auto buy = Aggressor::buy;
constexpr auto sell = Aggressor::sell;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One trade with the best prices at that moment and the side it should get. A nullopt bid or ask
// means that side of the book is empty.
struct Print {
    std::optional<double> bid;
    std::optional<double> ask;
    double price;
    Aggressor expected;
};

// Each case is a run of trades through one classifier, with the best prices at
// the time of each trade.
TEST(TradeClassifier, QuotesFirstThenTheTickRule) {
    struct Case {
        const char* name;
        std::vector<Print> prints;
    };
    // The quotes decide only when they agree on one side. In the crossed case, bid 10.02 and ask
    // 10.00, a trade at 10.01 is both at or above the ask and at or below the bid, so the tick
    // rule decides: down from 10.03, a sell. The tick rule needs both the previous price and the
    // last direction, since a repeated price takes the side of the last move. The first trade of a
    // run has neither and gets none unless the quotes place it.
    const std::vector<Case> cases = {
        {"at and above the ask are buys", {{10.00, 10.01, 10.01, buy}, {10.00, 10.01, 10.03, buy}}},
        {"at and below the bid are sells", {{10.00, 10.01, 10.00, sell}, {10.00, 10.01, 9.97, sell}}},
        {"the first trade between the quotes has no side", {{10.00, 10.02, 10.01, none}}},
        {"between: up from the previous trade is a buy, down a sell",
         {{10.00, 10.04, 10.02, none}, {10.00, 10.04, 10.03, buy}, {10.00, 10.04, 10.01, sell}}},
        {"between at the same price: like the last move",
         {{10.00, 10.04, 10.01, none}, {10.00, 10.04, 10.02, buy}, {10.00, 10.04, 10.02, buy},
          {10.00, 10.04, 10.01, sell}, {10.00, 10.04, 10.01, sell}}},
        {"trades placed by the quotes still move the tick rule",
         {{10.00, 10.01, 10.01, buy}, {10.00, 10.02, 10.005, sell}, {10.00, 10.02, 10.005, sell}}},
        {"no ask: above the bid goes by the tick rule",
         {{10.00, std::nullopt, 10.00, sell}, {10.00, std::nullopt, 10.05, buy}}},
        {"no bid: below the ask goes by the tick rule",
         {{std::nullopt, 10.05, 10.05, buy}, {std::nullopt, 10.05, 10.01, sell}}},
        {"empty book: the tick rule alone",
         {{std::nullopt, std::nullopt, 5.0, none}, {std::nullopt, std::nullopt, 5.01, buy},
          {std::nullopt, std::nullopt, 5.01, buy}, {std::nullopt, std::nullopt, 4.99, sell}}},
        {"locked book: at the price of both, the tick rule",
         {{10.00, 10.00, 9.99, sell}, {10.00, 10.00, 10.00, buy}}},
        {"crossed book: between a bid above the ask, the tick rule",
         {{10.02, 10.00, 10.03, buy}, {10.02, 10.00, 10.01, sell}}},
        {"prices compare to 1/10000, not bit for bit",
         {{10.00, 10.01, 10.009999999, buy}, {10.00, 10.01, 10.0000001, sell}}},
        {"a price that is not a number has no side and leaves the tick rule alone",
         {{10.00, 10.04, 10.01, none}, {10.00, 10.04, 10.02, buy}, {10.00, 10.04, nan, none}, {10.00, 10.04, 10.02, buy}}},
        {"best prices that are not numbers count as missing",
         {{nan, nan, 10.0, none}, {nan, 10.0, 10.0, buy}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A classifier carries its last price and direction from trade to trade, so each case
        // needs a new one.
        TradeClassifier classifier;
        for (std::size_t i = 0; i < c.prints.size(); ++i) {
            const Print& p = c.prints[i];
            EXPECT_EQ(classifier.classify(p.price, p.bid, p.ask), p.expected) << "trade " << i;
        }
    }
}

// With the default quotes a trade at 10.01 or above is a buy and one at 10.00 or below is a sell.
// Cases that need another side give their own quotes.
struct TradeAt {
    std::chrono::milliseconds at;
    double price;
    std::int64_t size;
    std::optional<double> bid = 10.00;
    std::optional<double> ask = 10.01;
};

// The volume expected at one price, with the bought size first and the sold size second.
struct VolumeAt {
    double price;
    Traded traded;
};

// Trades go in at their times; the window is then looked at `now`.
TEST(TradeFlow, SlidingWindowOfBoughtAndSold) {
    struct Case {
        const char* name;
        Clock::duration window;
        std::vector<TradeAt> trades;
        std::chrono::milliseconds now;
        std::vector<VolumeAt> expected;
    };
    // A trade leaves exactly one window after its time: with 60s, a trade at 0ms still counts at
    // 59999ms and is gone at 60000ms. Trades of one price and side are gathered in steps of 100ms
    // that leave together, so those at 0ms and 99ms go at 60000ms while the one at 100ms stays.
    // After saturation the total no longer equals the sum of its parts; taking out the maximum and
    // then 5 would give -5, but the result must be 0.
    const std::vector<Case> cases = {
        {"buys at the ask and sells at the bid add up per price",
         60s,
         {{0ms, 10.01, 100}, {10ms, 10.01, 200}, {20ms, 10.00, 300}, {30ms, 10.02, 50}},
         {1000ms},
         {{10.01, {300, 0}}, {10.00, {0, 300}}, {10.02, {50, 0}}, {9.99, {0, 0}}}},
        {"both sides at one price",
         60s,
         {{0ms, 10.01, 100}, {500ms, 10.01, 40, 10.01, 10.02}},
         {1000ms},
         {{10.01, {100, 40}}}},
        {"a trade is in the window until the window has passed since it",
         60s,
         {{0ms, 10.01, 100}, {1000ms, 10.01, 7}},
         {59999ms},
         {{10.01, {107, 0}}}},
        {"and leaves it then",
         60s,
         {{0ms, 10.01, 100}, {1000ms, 10.01, 7}},
         {60000ms},
         {{10.01, {7, 0}}}},
        {"trades of one price and side close together leave with the first",
         60s,
         {{0ms, 10.01, 100}, {99ms, 10.01, 5}, {100ms, 10.01, 1}},
         {60000ms},
         {{10.01, {1, 0}}}},
        {"a short window",
         1s,
         {{0ms, 10.00, 100}, {400ms, 10.00, 10}, {900ms, 10.01, 1}},
         {1300ms},
         {{10.00, {0, 10}}, {10.01, {1, 0}}}},
        {"a trade without a side counts on neither",
         60s,
         {{0ms, 10.005, 100, 10.00, 10.02}},
         {1ms},
         {{10.005, {0, 0}}}},
        {"sizes of zero or less count nothing",
         60s,
         {{0ms, 10.01, 0}, {1ms, 10.01, -50}, {2ms, 10.01, 3}},
         {3ms},
         {{10.01, {3, 0}}}},
        {"totals saturate instead of wrapping",
         60s,
         {{0ms, 10.01, std::numeric_limits<std::int64_t>::max()}, {1ms, 10.01, 5}},
         {2ms},
         {{10.01, {std::numeric_limits<std::int64_t>::max(), 0}}}},
        {"a saturated total falls to zero when its trades leave",
         1s,
         {{0ms, 10.01, std::numeric_limits<std::int64_t>::max()}, {500ms, 10.01, 5}},
         {1600ms},
         {{10.01, {0, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TradeFlow flow(c.window);
        for (const auto& t : c.trades) {
            flow.add(t0 + t.at, t.price, t.size, t.bid, t.ask);
        }
        // `at` takes no time, so the window has to be moved to `now` before the totals are read.
        flow.expire(t0 + c.now);
        for (const auto& e : c.expected) {
            // The prices in the table are finite, so `price_key` has a value here; for a NaN this
            // dereference would be invalid.
            EXPECT_EQ(flow.at(*price_key(e.price)), e.traded) << "at " << e.price;
        }
    }
}

// `take_changed` reads the mark and clears it, hence the second call after one add returns false.
// An `expire` that removes nothing, as at 999ms, must leave the mark unset, so a caller may use it
// to skip needless redraws.
TEST(TradeFlow, ChangedMarksAddsAndExpiries) {
    TradeFlow flow(1s);
    EXPECT_FALSE(flow.take_changed());
    flow.add(t0, 10.01, 100, 10.00, 10.01);
    EXPECT_TRUE(flow.take_changed());
    EXPECT_FALSE(flow.take_changed());
    flow.add(t0 + 1ms, 10.005, 100, 10.00, 10.01);  // between, after an uptick: a sell by the tick rule
    EXPECT_TRUE(flow.take_changed());
    flow.expire(t0 + 999ms);
    EXPECT_FALSE(flow.take_changed());
    flow.expire(t0 + 1000ms);
    EXPECT_TRUE(flow.take_changed());
    EXPECT_EQ(flow.at(*price_key(10.01)), Traded{});
}

// A busy tape at a few prices keeps a few entries per resolution step, not one per trade.
TEST(TradeFlow, MemoryFollowsPricesNotTrades) {
    TradeFlow flow(60s);
    for (int i = 0; i < 10000; ++i) {
        const bool at_ask = i % 2 == 0;
        // The trades are 100us apart and alternate between ask and bid, which gives 5000 of size 1
        // on each side within one second. The window is 60s, so none has left by the end.
        flow.add(t0 + std::chrono::microseconds(i * 100), at_ask ? 10.01 : 10.00, 1, 10.00, 10.01);
    }
    // The bound leaves room for one step beyond the ten, and still stays far below the 10000
    // trades.
    EXPECT_LE(flow.entries(), 2u * 11u);  // 1 s of trades: ten resolution steps, two prices each
    EXPECT_EQ(flow.at(*price_key(10.01)), (Traded{5000, 0}));
    EXPECT_EQ(flow.at(*price_key(10.00)), (Traded{0, 5000}));
}

// --- BookFlow ---------------------------------------------------------------------

enum Side { bid = 0, ask = 1 };

// The i-th price from the touch of a side: bids 10.00 down, asks 10.01 up.
double px(Side side, int i) { return side == bid ? 10.00 - 0.01 * i : 10.01 + 0.01 * i; }

// The total is summed from the venues, so a case cannot state a level whose total disagrees with
// its rows.
AggregatedLevel level(Side side, int i, std::vector<std::pair<std::string, std::int64_t>> venues) {
    AggregatedLevel out;
    out.price = px(side, i);
    for (const auto& [v, size] : venues) out.total_size += size;
    out.exchanges = std::move(venues);
    return out;
}

// The depth is the number of levels asked for per side. A side showing as many levels as that may
// have more behind them; one showing fewer is known to be complete.
struct Refresh {
    std::chrono::milliseconds at;
    std::vector<AggregatedLevel> levels;  // of the side under test, best first
    std::size_t depth = 3;
};

// One refresh of a side under test, the other side holding one fixed level.
FlowView refresh(BookFlow& book, const TradeFlow& trades, Side side, const Refresh& r) {
    // The opposite side is the same in each refresh, so it adds no changes of its own. Its level
    // of 100 does count towards the median that decides what is large.
    const std::vector<AggregatedLevel> other = {level(side == bid ? ask : bid, 0, {{"OTHER", 100}})};
    FlowView out;
    if (side == bid) {
        book.refresh(t0 + r.at, r.levels, other, r.depth, trades, out);
    } else {
        book.refresh(t0 + r.at, other, r.levels, r.depth, trades, out);
    }
    return out;
}

const std::vector<LevelFlow>& side_of(const FlowView& view, Side side) { return side == bid ? view.bids : view.asks; }

// A change of nullopt means the level was not seen before, so no difference can be stated; 0 means
// it was seen and stayed the same. The venue list must match completely and in order.
struct Expected {
    int index;  // level index from the touch
    std::optional<std::int64_t> change;
    std::vector<VenueFlow> venues;
};

// Each case is a run of refreshes of one side, checked after the last one;
// every case runs for the bid side and the ask side alike.
TEST(BookFlow, LevelChangesAndVenueMovesBetweenRefreshes) {
    // Levels are built per side below, from (index, venues).
    struct LevelShape {
        // Holds an index instead of a price, so that one table can be built for bids going down
        // and asks going up.
        int index;
        std::vector<std::pair<std::string, std::int64_t>> venues;
    };
    struct RefreshShape {
        std::chrono::milliseconds at;
        std::vector<LevelShape> levels;
        std::size_t depth = 3;
    };
    struct Case {
        const char* name;
        std::vector<RefreshShape> refreshes;
        // Levels not named here are not checked, and neither are the views of earlier refreshes.
        std::vector<Expected> expected;
    };
    // A level's change compares it with the previous refresh, while a venue's change is the net of
    // its moves in the last three seconds. Take ARCA at 100, then 400 at 100ms, then 100 at
    // 2000ms: the moves +300 and -300 cancel, so no venue is listed. At 3100ms the first has
    // expired and -300 remains, and at 5000ms that is gone too. With depth 3 and three levels
    // shown, a level appearing past the edge was merely unseen and gets nullopt; with depth 5 and
    // two levels, the same kind of level is new, and its whole size counts as change.
    const std::vector<Case> cases = {
        {"the first refresh knows no change",
         {{0ms, {{0, {{"ARCA", 100}}}, {1, {{"NSDQ", 200}}}}}},
         {{0, std::nullopt, {}}, {1, std::nullopt, {}}}},
        {"a venue adding to its size stacked, its level grew",
         {{0ms, {{0, {{"ARCA", 100}, {"NSDQ", 100}}}}}, {100ms, {{0, {{"ARCA", 300}, {"NSDQ", 100}}}}}},
         {{0, 200, {{"ARCA", 300, 200, false}}}}},
        {"a venue cutting its size pulled, its level shrank",
         {{0ms, {{0, {{"ARCA", 500}, {"NSDQ", 100}}}}}, {100ms, {{0, {{"ARCA", 200}, {"NSDQ", 100}}}}}},
         {{0, -300, {{"ARCA", 200, -300, false}}}}},
        {"a venue that left the level is listed after the others with size 0",
         {{0ms, {{0, {{"ARCA", 100}, {"NSDQ", 100}, {"EDGX", 100}}}}}, {100ms, {{0, {{"NSDQ", 150}, {"EDGX", 100}}}}}},
         {{0, -50, {{"NSDQ", 150, 50, false}, {"ARCA", 0, -100, false}}}}},
        {"the change is since the previous refresh, the venue marks last three seconds",
         {{0ms, {{0, {{"ARCA", 100}}}}}, {100ms, {{0, {{"ARCA", 400}}}}}, {200ms, {{0, {{"ARCA", 400}}}}}},
         {{0, 0, {{"ARCA", 400, 300, false}}}}},
        {"moves within three seconds net out",
         {{0ms, {{0, {{"ARCA", 100}}}}}, {100ms, {{0, {{"ARCA", 400}}}}}, {2000ms, {{0, {{"ARCA", 100}}}}}},
         {{0, -300, {}}}},
        {"three seconds after a stack only the later pull is left",
         {{0ms, {{0, {{"ARCA", 100}}}}}, {100ms, {{0, {{"ARCA", 400}}}}}, {2000ms, {{0, {{"ARCA", 100}}}}},
          {3100ms, {{0, {{"ARCA", 100}}}}}},
         {{0, 0, {{"ARCA", 100, -300, false}}}}},
        {"and after five seconds nothing",
         {{0ms, {{0, {{"ARCA", 100}}}}}, {100ms, {{0, {{"ARCA", 400}}}}}, {2000ms, {{0, {{"ARCA", 100}}}}},
          {5000ms, {{0, {{"ARCA", 100}}}}}},
         {{0, 0, {}}}},
        {"a new level inside the range shown is new: all of it stacked",
         {{0ms, {{0, {{"ARCA", 100}}}, {2, {{"NSDQ", 100}}}}}, {100ms, {{0, {{"ARCA", 100}}}, {1, {{"BATS", 70}, {"IEX", 30}}}, {2, {{"NSDQ", 100}}}}}},
         {{0, 0, {}}, {1, 100, {{"BATS", 70, 70, false}, {"IEX", 30, 30, false}}}, {2, 0, {}}}},
        {"a level scrolling in at the edge of a full ladder was unseen, not new",
         {{0ms, {{0, {{"ARCA", 100}}}, {1, {{"ARCA", 100}}}, {2, {{"ARCA", 100}}}}},
          {100ms, {{1, {{"ARCA", 100}}}, {2, {{"ARCA", 100}}}, {3, {{"NSDQ", 100}}}}}},
         {{1, 0, {}}, {2, 0, {}}, {3, std::nullopt, {}}}},
        {"a deeper level of a side shown whole is new",
         {{0ms, {{0, {{"ARCA", 100}}}, {1, {{"ARCA", 100}}}}, 5}, {100ms, {{0, {{"ARCA", 100}}}, {1, {{"ARCA", 100}}}, {4, {{"NSDQ", 60}}}}, 5}},
         {{4, 60, {{"NSDQ", 60, 60, false}}}}},
        {"a level that went and came back within three seconds shows who pulled",
         {{0ms, {{0, {{"ARCA", 100}, {"NSDQ", 100}}}, {1, {{"BATS", 100}}}}, 5},
          {100ms, {{1, {{"BATS", 100}}}}, 5},
          {200ms, {{0, {{"NSDQ", 100}}}, {1, {{"BATS", 100}}}}, 5}},
         {{0, 100, {{"ARCA", 0, -100, false}}}}},
        {"rows of one venue at a level count together",
         {{0ms, {{0, {{"ARCA", 100}, {"ARCA", 50}}}}}, {100ms, {{0, {{"ARCA", 100}}}}}},
         {{0, -50, {{"ARCA", 100, -50, false}}}}},
        {"an unnamed venue is a venue like any other",
         {{0ms, {{0, {{"", 100}}}}}, {100ms, {{0, {{"", 40}}}}}},
         {{0, -60, {{"", 40, -60, false}}}}},
    };
    for (const Side side : {bid, ask}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(side == bid ? "bids: " : "asks: ") + c.name);
            // New objects for each case and side, since moves remembered from an earlier run would
            // show up as venue changes.
            BookFlow book;
            TradeFlow trades;
            FlowView view;
            for (const auto& r : c.refreshes) {
                Refresh built{r.at, {}, r.depth};
                for (const auto& wanted : r.levels) built.levels.push_back(level(side, wanted.index, wanted.venues));
                view = refresh(book, trades, side, built);
            }
            const auto& levels = side_of(view, side);
            for (const auto& e : c.expected) {
                // Looks the level up by price key, so a small rounding difference in a computed
                // price cannot hide it, and its place in the ladder does not matter.
                const auto it = std::find_if(levels.begin(), levels.end(), [&](const LevelFlow& l) {
                    return price_key(l.price) == price_key(px(side, e.index));
                });
                // Guards the dereferences below: a missing level ends the test here.
                ASSERT_NE(it, levels.end()) << "level " << e.index;
                EXPECT_EQ(it->change, e.change) << "level " << e.index;
                EXPECT_EQ(it->venues, e.venues) << "level " << e.index;
            }
        }
    }
}

// K times the median of the shown levels' totals, both sides together.
TEST(BookFlow, LargeLevelsAndVenueRows) {
    // `large_size` is the threshold itself, and a level is large from that size upwards. It is
    // nullopt when there are no levels to take a median of.
    struct Case {
        const char* name;
        double factor;
        std::vector<std::int64_t> bid_totals;  // one venue per level, except where split below
        std::vector<std::int64_t> ask_totals;
        std::optional<double> large_size;
        std::vector<bool> bid_large;
        std::vector<bool> ask_large;
    };
    // Totals of 100, 200, 300 and 1000 have the median (200 + 300) / 2 = 250, so a factor of 2
    // puts the threshold at 500 and only 1000 is large. Under a factor of 1 the middle level of
    // 100, 200 and 300 meets the threshold exactly and is marked too.
    const std::vector<Case> cases = {
        {"one level far above the median", 3.0, {100, 100, 900}, {100, 100}, 300.0, {false, false, true}, {false, false}},
        {"exactly K times the median is large", 3.0, {100, 300}, {100}, 300.0, {false, true}, {false}},
        {"an even count takes the mean of the middle two", 2.0, {100, 200}, {300, 1000}, 500.0,
         {false, false}, {false, true}},
        {"a factor of one marks half the levels", 1.0, {100, 200, 300}, {}, 200.0, {false, true, true}, {}},
        {"no levels, nothing large", 3.0, {}, {}, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AggregatedLevel> bids, asks;
        for (std::size_t i = 0; i < c.bid_totals.size(); ++i) {
            bids.push_back(level(bid, static_cast<int>(i), {{"ARCA", c.bid_totals[i]}}));
        }
        for (std::size_t i = 0; i < c.ask_totals.size(); ++i) {
            asks.push_back(level(ask, static_cast<int>(i), {{"NSDQ", c.ask_totals[i]}}));
        }
        BookFlow book(c.factor);
        TradeFlow trades;
        FlowView view;
        // A single refresh has nothing to compare with, so venues appear in the view only for
        // being large, not for having moved.
        book.refresh(t0, bids, asks, 10, trades, view);
        EXPECT_EQ(view.large_size, c.large_size);
        // The loops index the expected flags by the view's size, so both sizes must match before
        // they run.
        ASSERT_EQ(view.bids.size(), c.bid_large.size());
        ASSERT_EQ(view.asks.size(), c.ask_large.size());
        for (std::size_t i = 0; i < view.bids.size(); ++i) {
            EXPECT_EQ(view.bids[i].large, c.bid_large[i]) << "bid " << i;
            // The only venue carries the whole level: large with it.
            EXPECT_EQ(!view.bids[i].venues.empty() && view.bids[i].venues[0].large, c.bid_large[i]) << "bid " << i;
        }
        for (std::size_t i = 0; i < view.asks.size(); ++i) {
            EXPECT_EQ(view.asks[i].large, c.ask_large[i]) << "ask " << i;
        }
    }

    // A large level made of small venue rows, beside a large venue row in a level.
    BookFlow book(3.0);
    TradeFlow trades;
    FlowView view;
    // The first level totals 400 and passes the threshold of 300, but its two rows of 200 do not:
    // levels and venue rows are each measured against the same threshold.
    const std::vector<AggregatedLevel> bids = {level(bid, 0, {{"ARCA", 200}, {"NSDQ", 200}}), level(bid, 1, {{"ARCA", 100}}),
                                               level(bid, 2, {{"ARCA", 100}})};
    const std::vector<AggregatedLevel> asks = {level(ask, 0, {{"EDGX", 100}}), level(ask, 1, {{"BATS", 400}, {"IEX", 10}}),
                                               level(ask, 2, {{"EDGX", 100}})};
    book.refresh(t0, bids, asks, 10, trades, view);
    ASSERT_EQ(view.large_size, 300.0);  // totals 400, 100, 100 and 100, 410, 100: median 100
    EXPECT_TRUE(view.bids[0].large);
    EXPECT_TRUE(view.bids[0].venues.empty()) << "neither row alone is large";
    EXPECT_TRUE(view.asks[1].large);
    // BATS is listed for its size alone, with a change of 0. IEX, with 10, is neither large nor
    // moved and is left out.
    EXPECT_EQ(view.asks[1].venues, (std::vector<VenueFlow>{{"BATS", 400, 0, true}}));
}

// The volumes are joined to levels by price. The trade at 9.99 lies below the bid and so counts as
// sold at the second bid level. With a window of 1s, the two trades at 0ms are gone by 1200ms,
// while the one at 500ms stays until 1500ms.
TEST(BookFlow, TradedVolumeMeetsItsLevelAndTheViewFollowsTheWindow) {
    TradeFlow trades(1s);
    BookFlow book;
    FlowView view;
    const std::vector<AggregatedLevel> bids = {level(bid, 0, {{"ARCA", 100}}), level(bid, 1, {{"ARCA", 100}})};
    const std::vector<AggregatedLevel> asks = {level(ask, 0, {{"NSDQ", 100}})};
    trades.add(t0, 10.01, 300, 10.00, 10.01);
    trades.add(t0, 10.00, 200, 10.00, 10.01);
    trades.add(t0 + 500ms, 9.99, 50, 10.00, 10.01);
    book.refresh(t0 + 600ms, bids, asks, 5, trades, view);
    EXPECT_EQ((Traded{view.asks[0].bought, view.asks[0].sold}), (Traded{300, 0}));
    EXPECT_EQ((Traded{view.bids[0].bought, view.bids[0].sold}), (Traded{0, 200}));
    EXPECT_EQ((Traded{view.bids[1].bought, view.bids[1].sold}), (Traded{0, 50}));

    // The book stands still; the window moves on.
    trades.expire(t0 + 1200ms);
    // `view` rebuilds the output without new levels, so the trade window has to be expired to the
    // same time beforehand.
    book.view(t0 + 1200ms, trades, view);
    ASSERT_EQ(view.bids.size(), 2u);
    // Without a new refresh nothing has moved, so the change is 0, not the nullopt that a first
    // refresh reports.
    EXPECT_EQ(view.bids[0].change, 0);
    EXPECT_EQ((Traded{view.asks[0].bought, view.asks[0].sold}), (Traded{0, 0}));
    EXPECT_EQ((Traded{view.bids[1].bought, view.bids[1].sold}), (Traded{0, 50}));
}

// ARCA's pull from 100 to 50 is seen at 100ms and its mark lasts three seconds: still there at
// 3099ms, ended at 3100ms. `expire` returns true when a mark has ended, which tells the caller
// that a view built earlier is out of date.
TEST(BookFlow, ExpireTellsWhenAMarkEndsAndResetForgets) {
    BookFlow book;
    TradeFlow trades;
    FlowView view;
    const std::vector<AggregatedLevel> before = {level(bid, 0, {{"ARCA", 100}})};
    const std::vector<AggregatedLevel> after = {level(bid, 0, {{"ARCA", 50}})};
    book.refresh(t0, before, {}, 5, trades, view);
    book.refresh(t0 + 100ms, after, {}, 5, trades, view);
    ASSERT_EQ(view.bids[0].venues.size(), 1u);
    EXPECT_FALSE(book.expire(t0 + 3099ms));
    EXPECT_TRUE(book.expire(t0 + 3100ms));
    book.view(t0 + 3100ms, trades, view);
    EXPECT_TRUE(view.bids[0].venues.empty());

    // Expiring marks does not forget the levels: the change is still measured from the 50 of the
    // last refresh, so 100 gives +50.
    book.refresh(t0 + 3200ms, before, {}, 5, trades, view);
    EXPECT_EQ(view.bids[0].change, 50);
    book.reset();
    // After `reset` the next refresh counts as a first one. Had the old levels been kept, the
    // change would be -50 and ARCA would be listed.
    book.refresh(t0 + 3300ms, after, {}, 5, trades, view);
    EXPECT_EQ(view.bids[0].change, std::nullopt);
    EXPECT_TRUE(view.bids[0].venues.empty());
}

}  // namespace
}  // namespace varnholt::flow

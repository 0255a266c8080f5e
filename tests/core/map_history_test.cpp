#include "varnholt/map/history.hpp"
#include "varnholt/map/price_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace varnholt::map {

void PrintTo(const Level& l, std::ostream* os) { *os << "{" << l.row << ", " << l.size << "}"; }
void PrintTo(const Traded& t, std::ostream* os) {
    *os << "{" << t.row << " b" << t.bought << " s" << t.sold << " u" << t.unknown << "}";
}

namespace {

using namespace std::chrono_literals;
using flow::Aggressor;

constexpr std::int64_t ms = 1'000'000;
// 2025-12-15 14:30:00 UTC, a whole second.
constexpr std::int64_t t0 = 1'765'809'000'000'000'000;

std::int32_t row(double price) { return price_row(price).value(); }

std::vector<Level> levels(std::span<const Level> s) { return {s.begin(), s.end()}; }
std::vector<Traded> trades(std::span<const Traded> s) { return {s.begin(), s.end()}; }

// A book row at a free position of its side.
void put(L2Book& book, DepthSide side, const std::string& venue, double price, std::int64_t size) {
    const BookSide& rows = side == DepthSide::Bid ? book.bids() : book.asks();
    std::int32_t position = 0;
    while (rows.find(position) != nullptr) ++position;
    book.apply(DepthUpdate{venue, price, size, position, side, DepthOperation::Insert});
}

// Bids 10.00 (two venues) and 9.99, asks 10.01 and 10.02.
L2Book small_book() {
    L2Book book("ABAT");
    put(book, DepthSide::Bid, "NSDQ", 10.00, 300);
    put(book, DepthSide::Bid, "ARCA", 10.00, 200);
    put(book, DepthSide::Bid, "NSDQ", 9.99, 100);
    put(book, DepthSide::Ask, "NSDQ", 10.02, 400);
    put(book, DepthSide::Ask, "EDGX", 10.01, 50);
    return book;
}

History::Options fast_options() {
    History::Options o;
    o.window = 1min;
    o.fine_span = 2s;
    return o;
}

TEST(MapPriceRows, OneRowPerStepCentsFromADollarTenThousandthsBelow) {
    struct Case {
        double price;
        std::optional<std::int32_t> row;
        double back;  // the row's price
        double step;
    };
    const std::vector<Case> cases = {
        {0.0, 0, 0.0, 0.0001},
        {0.5, 5000, 0.5, 0.0001},
        {0.9999, 9999, 0.9999, 0.0001},
        {1.0, 10000, 1.0, 0.01},
        {1.01, 10001, 1.01, 0.01},
        {187.53, 10000 + 18653, 187.53, 0.01},
        {187.525, 10000 + 18653, 187.53, 0.01},  // a midpoint trade: the nearer row, half away from zero
        {187.5249, 10000 + 18652, 187.52, 0.01},
        {-2.0, -10100, -2.0, 0.01},
        {std::nan(""), std::nullopt, 0, 0},
        {1e12, std::nullopt, 0, 0},  // beyond the rows' range
        {std::numeric_limits<double>::infinity(), std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(price_row(c.price), c.row);
        if (c.row) {
            EXPECT_EQ(row_price(*c.row), c.back);
            EXPECT_EQ(row_step(*c.row), c.step);
        }
    }
    // Rows keep the order of prices across $1.
    EXPECT_LT(row(0.9999), row(1.00));
    EXPECT_EQ(row(1.00) - row(0.9999), 1);
}

TEST(MapHistory, AColumnHoldsBothSidesByRowWithVenuesSummed) {
    const L2Book book = small_book();
    const std::vector<Level> bids = {{row(10.00), 500}, {row(9.99), 100}};
    const std::vector<Level> asks = {{row(10.01), 50}, {row(10.02), 400}};
    // From the book's rows, and from the ladder's aggregated levels: the same column.
    for (const bool from_levels : {false, true}) {
        SCOPED_TRACE(from_levels ? "levels" : "book");
        History history;
        if (from_levels) {
            const auto b = L2Book::aggregate(book.bids(), 50, true);
            const auto a = L2Book::aggregate(book.asks(), 50, false);
            ASSERT_TRUE(history.add_levels(t0, b, a, {}));
        } else {
            ASSERT_TRUE(history.add_book(t0, book, {}));
        }
        const auto c = history.newest();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->gap, Gap::none);
        EXPECT_EQ(levels(c->bids), bids);
        EXPECT_EQ(levels(c->asks), asks);
        EXPECT_EQ(c->best_bid, row(10.00));
        EXPECT_EQ(c->best_ask, row(10.01));
        EXPECT_EQ(c->end_ns, t0);
        EXPECT_EQ(c->start_ns, t0 - 100 * ms);
    }
}

TEST(MapHistory, LevelsOnOneRowAddUpAndEmptyOrUnplaceableOnesAreLeftOut) {
    L2Book book("ABAT");
    put(book, DepthSide::Bid, "NSDQ", 10.00, 100);
    put(book, DepthSide::Bid, "IEX", 10.004, 50);  // a sub-penny quote falls on the cent's row
    put(book, DepthSide::Bid, "ARCA", 9.98, -5);   // a size no book has
    put(book, DepthSide::Bid, "BAD", std::nan(""), 70);
    put(book, DepthSide::Ask, "HUGE", 1e12, 10);
    put(book, DepthSide::Ask, "NSDQ", 10.01, std::numeric_limits<std::int64_t>::max());
    History history;
    ASSERT_TRUE(history.add_book(t0, book, {}));
    const auto c = history.newest();
    EXPECT_EQ(levels(c->bids), (std::vector<Level>{{row(10.00), 150}}));
    EXPECT_EQ(levels(c->asks), (std::vector<Level>{{row(10.01), std::numeric_limits<std::int32_t>::max()}}));
}

TEST(MapHistory, TradesGoIntoTheNextColumnByRowAndSide) {
    History history;
    history.add_trade(10.01, 100, Aggressor::buy);
    history.add_trade(10.00, 40, Aggressor::sell);
    history.add_trade(10.01, 25, Aggressor::buy);
    history.add_trade(10.01, 5, Aggressor::sell);
    history.add_trade(10.005, 7, Aggressor::none);  // on 10.01's row
    history.add_trade(10.02, 0, Aggressor::buy);    // no volume
    history.add_trade(std::nan(""), 10, Aggressor::buy);
    ASSERT_TRUE(history.add_book(t0, small_book(), {}));
    EXPECT_EQ(trades(history.newest()->trades), (std::vector<Traded>{{row(10.00), 0, 40, 0}, {row(10.01), 125, 5, 7}}));

    // A refused column (its time is not after the newest) keeps the trades for the next.
    history.add_trade(9.99, 10, Aggressor::sell);
    EXPECT_FALSE(history.add_book(t0, small_book(), {}));
    EXPECT_FALSE(history.add_gap(t0 - ms, Gap::stream, {}));
    EXPECT_EQ(history.columns(), 1u);
    ASSERT_TRUE(history.add_book(t0 + 100 * ms, small_book(), {}));
    EXPECT_EQ(trades(history.newest()->trades), (std::vector<Traded>{{row(9.99), 0, 10, 0}}));
    ASSERT_TRUE(history.add_book(t0 + 200 * ms, small_book(), {}));
    EXPECT_TRUE(history.newest()->trades.empty());
}

// A column covers the time since the previous one, up to max_span: a longer
// stretch without columns (the process stood still) is shown as nothing.
TEST(MapHistory, ColumnsCoverTheTimeSinceThePreviousUpToTheLongestSpan) {
    History history;
    ASSERT_TRUE(history.add_book(t0, small_book(), {}));
    ASSERT_TRUE(history.add_book(t0 + 200 * ms, small_book(), {}));  // a skipped tick
    EXPECT_EQ(history.newest()->start_ns, t0);
    ASSERT_TRUE(history.add_book(t0 + 5000 * ms, small_book(), {}));
    EXPECT_EQ(history.newest()->start_ns, t0 + 4500 * ms);
    EXPECT_EQ(history.oldest_start_ns(), t0 - 100 * ms);
}

// Gaps hold no book, and the book after one is only what came after it.
TEST(MapHistory, GapColumnsHoldNoBookAndNothingIsCarriedAcrossThem) {
    struct Case {
        const char* name;
        Gap why;
        Marks marks;
        Gap stored;
    };
    const std::vector<Case> cases = {
        {"not connected", Gap::not_connected, {}, Gap::not_connected},
        {"before the first book", Gap::no_book_yet, {}, Gap::no_book_yet},
        {"a 317 reset", Gap::reset, {}, Gap::reset},
        {"the depth stream stopped", Gap::stream, {}, Gap::stream},
        {"a halt", Gap::halted, {}, Gap::halted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History history;
        L2Book before = small_book();
        put(before, DepthSide::Bid, "WALL", 9.95, 50'000);
        ASSERT_TRUE(history.add_book(t0, before, {}));
        ASSERT_TRUE(history.add_gap(t0 + 100 * ms, c.why, c.marks));
        const auto gap = history.newest();
        EXPECT_EQ(gap->gap, c.stored);
        EXPECT_EQ(gap->halted, c.why == Gap::halted);
        EXPECT_TRUE(gap->bids.empty());
        EXPECT_TRUE(gap->asks.empty());
        EXPECT_EQ(gap->best_bid, no_row);
        EXPECT_EQ(gap->best_ask, no_row);
        ASSERT_TRUE(history.add_book(t0 + 200 * ms, small_book(), {}));
        View view;
        history.query(t0 - 1000 * ms, t0 + 1000 * ms, 100 * ms, view);
        ASSERT_EQ(view.columns().size(), 3u);
        EXPECT_EQ(view.columns()[0].bids.size(), 3u);  // the wall, before
        EXPECT_EQ(view.columns()[1].gap, c.stored);
        EXPECT_EQ(levels(view.columns()[2].bids), levels(history.newest()->bids));
        EXPECT_EQ(view.columns()[2].bids.size(), 2u);  // no wall after
    }
    // A halted refresh keeps no book even when one is handed in.
    History history;
    ASSERT_TRUE(history.add_book(t0, small_book(), Marks{std::nullopt, true}));
    EXPECT_EQ(history.newest()->gap, Gap::halted);
    EXPECT_TRUE(history.newest()->halted);
    EXPECT_TRUE(history.newest()->bids.empty());
}

// Ten columns a second: a wall in half of them, trades in some, a band and a halt.
struct Second {
    std::int64_t start;  // ns
};

void fill_second(History& history, std::int64_t start, bool with_band) {
    for (int i = 1; i <= 10; ++i) {
        L2Book book = small_book();
        if (i <= 5) put(book, DepthSide::Ask, "WALL", 10.05, 10'000);
        history.add_trade(10.01, 10, Aggressor::buy);
        Marks marks;
        if (with_band && i == 10) marks.band = {9.50, 10.50};
        ASSERT_TRUE(history.add_book(start + i * 100 * ms, book, marks));
    }
}

TEST(MapHistory, OldColumnsMergeIntoSecondsWithTheMeanSize) {
    History history(fast_options());  // two seconds at full resolution
    fill_second(history, t0, true);
    EXPECT_EQ(history.columns(), 10u);
    EXPECT_FALSE(history.coarse_end_ns());
    // Three seconds later the first two seconds are a column each, the last two as they came.
    for (int s = 1; s <= 3; ++s) fill_second(history, t0 + s * 1000 * ms, false);
    EXPECT_EQ(history.columns(), 2u + 20u);
    EXPECT_EQ(history.coarse_end_ns(), t0 + 2000 * ms);
    EXPECT_EQ(history.oldest_start_ns(), t0);
    View view;
    history.query(t0, t0 + 1000 * ms, 100 * ms, view);  // a stored column is never split
    ASSERT_EQ(view.columns().size(), 1u);
    const Column& c = view.columns()[0];
    EXPECT_EQ(c.start_ns, t0);
    EXPECT_EQ(c.end_ns, t0 + 1000 * ms);
    EXPECT_EQ(c.gap, Gap::none);
    // The wall stood for half the second: half its size; the rest stood all the time.
    EXPECT_EQ(levels(c.asks), (std::vector<Level>{{row(10.01), 50}, {row(10.02), 400}, {row(10.05), 5'000}}));
    EXPECT_EQ(levels(c.bids), (std::vector<Level>{{row(10.00), 500}, {row(9.99), 100}}));
    EXPECT_EQ(trades(c.trades), (std::vector<Traded>{{row(10.01), 100, 0, 0}}));
    EXPECT_EQ(c.best_bid, row(10.00));
    EXPECT_EQ(c.best_ask, row(10.01));
    EXPECT_EQ(c.band_down, row(9.50));
    EXPECT_EQ(c.band_up, row(10.50));
}

TEST(MapHistory, MergedColumnsTakeTheBookOnlyFromTheTimeThatHeldOne) {
    struct Case {
        const char* name;
        std::vector<std::optional<Gap>> columns;  // nullopt: the small book with a wall at 10.05
        Gap gap;
        bool halted;
        std::int32_t wall;
    };
    const std::vector<Case> cases = {
        {"a book part and a gap part: the book part's mean",
         {std::nullopt, Gap::reset, std::nullopt, Gap::stream},
         Gap::none,
         false,
         10'000},
        {"all gaps: a gap, of the last reason", {Gap::not_connected, Gap::no_book_yet}, Gap::no_book_yet, false, 0},
        {"a halt in part: halted, with the book of the rest", {std::nullopt, Gap::halted}, Gap::none, true, 10'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        History history;
        std::int64_t t = t0;
        for (const auto& column : c.columns) {
            t += 100 * ms;
            if (column) {
                ASSERT_TRUE(history.add_gap(t, *column, Marks{std::nullopt, *column == Gap::halted}));
            } else {
                L2Book book = small_book();
                put(book, DepthSide::Ask, "WALL", 10.05, 10'000);
                ASSERT_TRUE(history.add_book(t, book, {}));
            }
        }
        View view;
        history.query(t0, t, 1000 * ms, view);
        ASSERT_EQ(view.columns().size(), 1u);
        const Column& merged = view.columns()[0];
        EXPECT_EQ(merged.gap, c.gap);
        EXPECT_EQ(merged.halted, c.halted);
        const auto asks = levels(merged.asks);
        const bool has_wall = !asks.empty() && asks.back().row == row(10.05);
        EXPECT_EQ(has_wall ? asks.back().size : 0, c.wall);
        if (c.gap != Gap::none) {
            EXPECT_TRUE(merged.bids.empty());
            EXPECT_EQ(merged.best_bid, no_row);
        }
    }
}

TEST(MapHistory, QueriesMergeColumnsToTheResolutionWithinTheRange) {
    History history;  // five minutes at full resolution
    for (int s = 0; s < 30; ++s) fill_second(history, t0 + s * 1000 * ms, false);
    struct Case {
        const char* name;
        std::int64_t from, to, resolution;
        std::size_t columns;
        std::int64_t first_start, last_end;
        std::int32_t traded;  // bought at 10.01 in the first column
    };
    const std::vector<Case> cases = {
        {"the finest zoom: the columns as stored", t0, t0 + 30'000 * ms, 100 * ms, 300, t0, t0 + 30'000 * ms, 10},
        {"one second a column", t0, t0 + 30'000 * ms, 1000 * ms, 30, t0, t0 + 30'000 * ms, 100},
        {"ten seconds a column", t0, t0 + 30'000 * ms, 10'000 * ms, 3, t0, t0 + 30'000 * ms, 1000},
        {"a range: the columns that overlap it", t0 + 5'250 * ms, t0 + 7'000 * ms, 1000 * ms, 2, t0 + 5200 * ms,
         t0 + 7000 * ms, 80},
        {"ten seconds from within a bucket: merged by the epoch's multiples", t0 + 15'000 * ms, t0 + 30'000 * ms,
         10'000 * ms, 2, t0 + 15'000 * ms, t0 + 30'000 * ms, 500},
        {"before the history", t0 - 60'000 * ms, t0 - 1, 100 * ms, 0, 0, 0, 0},
    };
    View view;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        history.query(c.from, c.to, c.resolution, view);
        ASSERT_EQ(view.columns().size(), c.columns);
        if (c.columns == 0) continue;
        EXPECT_EQ(view.columns().front().start_ns, c.first_start);
        EXPECT_EQ(view.columns().back().end_ns, c.last_end);
        EXPECT_EQ(view.columns().front().trades[0].bought, c.traded);
        for (std::size_t i = 1; i < view.columns().size(); ++i) {
            EXPECT_EQ(view.columns()[i].start_ns, view.columns()[i - 1].end_ns);  // no seams, no overlaps
        }
        // The wall stood half of every second: at any zoom of whole seconds half its size.
        if (c.resolution >= 1000 * ms && c.from % (1000 * ms) == 0) {
            EXPECT_EQ(view.columns().front().asks.back(), (Level{row(10.05), 5'000}));
        }
    }
}

TEST(MapHistory, HoldsOnlyTheWindowInBoundedMemory) {
    History::Options options;
    options.window = 1min;
    options.fine_span = 10s;
    History history(options);
    std::int64_t t = t0;
    const auto run = [&](int seconds) {
        for (int s = 0; s < seconds; ++s, t += 1000 * ms) fill_second(history, t, true);
    };
    run(1500);  // long enough for every array to have cut its front a few times
    const std::size_t bytes = history.bytes_held();
    const std::size_t columns = history.columns();
    EXPECT_EQ(columns, 50u + 100u);  // 50 merged seconds and 10 s at full resolution
    EXPECT_GE(*history.oldest_start_ns(), t - 60'000 * ms);
    run(1500);
    EXPECT_EQ(history.columns(), columns);
    EXPECT_GE(*history.oldest_start_ns(), t - 60'000 * ms);
    EXPECT_LE(history.bytes_held(), bytes);  // the arrays were reused, not grown
}

TEST(MapHistory, ClearStartsANewHistoryForANewSymbol) {
    History history;
    fill_second(history, t0, true);
    history.add_trade(10.0, 100, Aggressor::buy);
    history.clear();
    EXPECT_EQ(history.columns(), 0u);
    EXPECT_FALSE(history.newest());
    EXPECT_FALSE(history.oldest_start_ns());
    // Times start afresh, and the old symbol's trade is gone.
    ASSERT_TRUE(history.add_book(t0 - 5000 * ms, small_book(), {}));
    EXPECT_TRUE(history.newest()->trades.empty());
    EXPECT_EQ(history.newest()->start_ns, t0 - 5100 * ms);
}

}  // namespace
}  // namespace varnholt::map

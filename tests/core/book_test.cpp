/*
 * Checks how an L2Book changes under depth updates, and how its rows turn into best prices and
 * price levels. The book tests build a fresh book, feed it updates made by `row` through `apply`,
 * then read it back with `find` and `size` or through `best_bid`, `best_ask` and `aggregate`. Rows
 * are keyed by side and position, not by price, so ordering and grouping by price is the work of
 * `aggregate`. `price_key` is also checked by itself, because it decides which prices share a
 * level.
 */
#include "varnholt/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace varnholt {
namespace {

// The argument order here differs from the field order of DepthUpdate, where the maker comes
// first. With the defaults, row(s, 0, 10.0, 100) is an insert from NSDQ of 100 at 10.0 into
// position 0.
DepthUpdate row(DepthSide side, std::int32_t position, double price, std::int64_t size,
                DepthOperation op = DepthOperation::Insert, std::string maker = "NSDQ") {
    return DepthUpdate{std::move(maker), price, size, position, side, op};
}

const BookSide& side_of(const L2Book& book, DepthSide side) {
    return side == DepthSide::Bid ? book.bids() : book.asks();
}

// Every apply rule holds the same on both sides: the side is a column of the table.
class BookSideTest : public ::testing::TestWithParam<DepthSide> {};

// Replays each case into its own book and looks at three things: how many rows are left, what
// position 0 holds, and that the opposite side stayed empty. A case that writes to other positions
// shows them only through the row count.
TEST_P(BookSideTest, ApplyRules) {
    const DepthSide s = GetParam();
    struct Case {
        const char* name;
        std::vector<DepthUpdate> updates;
        std::size_t rows;
        // nullopt demands that there is no row at position 0 at all, which is stricter than a row
        // of size 0.
        std::optional<std::int64_t> size_at_0;
    };
    const std::vector<Case> cases = {
        {"insert stores the row", {row(s, 0, 10.0, 100)}, 1, 100},
        {"update of unknown position creates it", {row(s, 0, 10.0, 100, DepthOperation::Update)}, 1, 100},
        {"insert on occupied position overwrites", {row(s, 0, 10.0, 100), row(s, 0, 10.5, 300)}, 1, 300},
        {"insert with size 0 removes the row", {row(s, 0, 10.0, 100), row(s, 0, 10.0, 0)}, 0, std::nullopt},
        {"update with size 0 removes the row",
         {row(s, 0, 10.0, 100), row(s, 0, 10.0, 0, DepthOperation::Update)}, 0, std::nullopt},
        {"delete removes whatever size it carries",
         {row(s, 0, 10.0, 100), row(s, 0, 10.0, 50, DepthOperation::Delete)}, 0, std::nullopt},
        {"delete of absent position changes nothing", {row(s, 5, 10.0, 100, DepthOperation::Delete)}, 0,
         std::nullopt},
        {"positions are never shifted",
         {row(s, 0, 10.0, 100), row(s, 1, 9.0, 200), row(s, 0, 0, 0, DepthOperation::Delete)}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        L2Book book("ABAT");
        for (const auto& u : c.updates) {
            book.apply(u);
        }
        // Counts calls to `apply`, not changes to the book: deleting an absent position leaves 0
        // rows but still counts as 1 update.
        EXPECT_EQ(book.update_count(), c.updates.size());
        const auto& rows = side_of(book, s);
        EXPECT_EQ(rows.size(), c.rows);
        const BookEntry* entry = rows.find(0);
        if (c.size_at_0) {
            // Has to be an ASSERT, since the next line dereferences the pointer.
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->size, *c.size_at_0);
        } else {
            EXPECT_EQ(entry, nullptr);
        }
        EXPECT_TRUE(side_of(book, s == DepthSide::Bid ? DepthSide::Ask : DepthSide::Bid).empty());
    }
}

// The lambda supplies the name suffix of each instance, so a failure names Bid or Ask instead of a
// parameter index.
INSTANTIATE_TEST_SUITE_P(BothSides, BookSideTest, ::testing::Values(DepthSide::Bid, DepthSide::Ask),
                         [](const auto& p) { return p.param == DepthSide::Bid ? "Bid" : "Ask"; });

// Both sides use position 3, so a delete that ignored the side would take the bid as well. The
// delete carries price 0 and size 0, which shows that side and position are enough to find the
// row.
TEST(L2Book, SidesAreIndependentAtTheSamePosition) {
    L2Book book("ABAT");
    book.apply(row(DepthSide::Bid, 3, 9.99, 100));
    book.apply(row(DepthSide::Ask, 3, 10.01, 200));
    book.apply(row(DepthSide::Ask, 3, 0, 0, DepthOperation::Delete));
    ASSERT_EQ(book.bids().size(), 1u);
    ASSERT_NE(book.bids().find(3), nullptr);
    EXPECT_EQ(book.bids().find(3)->size, 100);
    EXPECT_TRUE(book.asks().empty());
    EXPECT_EQ(book.symbol(), "ABAT");
}

// Positions index a table up to a bound; a faulty peer's negative or huge
// position is still a row of its own, counted, shown and deleted like any.
TEST(L2Book, PositionsBeyondTheTableAreRowsLikeAnyOther) {
    L2Book book;
    const std::int32_t positions[] = {0,
                                      -1,
                                      BookSide::indexed_positions - 1,
                                      BookSide::indexed_positions,
                                      std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
    double price = 10.0;
    for (const std::int32_t position : positions) {
        // The position's own text serves as the maker, so the lookups below can tell that `find`
        // returned the row of that very position and not one that was mapped onto the same slot.
        book.apply(row(DepthSide::Bid, position, price, 100, DepthOperation::Insert, std::to_string(position)));
        price += 1.0;
    }
    ASSERT_EQ(book.bids().size(), std::size(positions));
    EXPECT_EQ(L2Book::aggregate(book.bids(), 10, true).size(), std::size(positions));
    // The six rows are priced 10.0 to 15.0 and `price` ends at 16.0, so the best bid is 15.0. It
    // belongs to the last position, the smallest int32, so the scan must cover rows outside the
    // table too.
    EXPECT_EQ(book.best_bid(), price - 1.0);
    for (const std::int32_t position : positions) {
        ASSERT_NE(book.bids().find(position), nullptr) << position;
        EXPECT_EQ(book.bids().find(position)->market_maker, std::to_string(position));
    }
    // Position 1 was not written, though it lies between positions that were: a gap reads as no
    // row.
    EXPECT_EQ(book.bids().find(1), nullptr);
    for (const std::int32_t position : positions) {
        book.apply(row(DepthSide::Bid, position, 0, 0, DepthOperation::Delete));
        book.apply(row(DepthSide::Bid, position, 0, 0, DepthOperation::Delete));  // twice: counted once
    }
    EXPECT_TRUE(book.bids().empty());
    EXPECT_EQ(book.best_bid(), std::nullopt);

    // A reused position starts from an empty row, and a reset empties every kind.
    book.apply(row(DepthSide::Bid, 2, 7.0, 5, DepthOperation::Update, "ARCA"));
    book.apply(row(DepthSide::Bid, 5000, 8.0, 6));
    ASSERT_EQ(book.bids().size(), 2u);
    EXPECT_EQ(book.bids().find(2)->market_maker, "ARCA");
    book.reset();
    EXPECT_TRUE(book.bids().empty());
    EXPECT_EQ(book.bids().find(2), nullptr);
    EXPECT_EQ(book.bids().find(5000), nullptr);
}

TEST(L2Book, BestPricesScanAllRowsAndMayCross) {
    L2Book book;
    EXPECT_FALSE(book.best_bid());
    EXPECT_FALSE(book.best_ask());
    book.apply(row(DepthSide::Bid, 0, 10.00, 100));
    book.apply(row(DepthSide::Bid, 7, 10.05, 100));  // best bid need not sit at position 0
    book.apply(row(DepthSide::Ask, 0, 10.03, 100));
    book.apply(row(DepthSide::Ask, 1, 10.20, 100));
    EXPECT_EQ(book.best_bid(), 10.05);
    EXPECT_EQ(book.best_ask(), 10.03);  // crossed book reported as it is
}

TEST(L2Book, AggregationGroupsByFourDecimalPriceKey) {
    struct Case {
        double a, b;
        std::size_t levels;
    };
    for (const auto& c : {Case{10.00001, 10.00004, 1}, Case{10.00004, 10.00006, 2}, Case{10.0, 10.0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        L2Book book;
        book.apply(row(DepthSide::Bid, 0, c.a, 100));
        book.apply(row(DepthSide::Bid, 1, c.b, 200));
        const auto levels = L2Book::aggregate(book.bids(), 10, true);
        ASSERT_EQ(levels.size(), c.levels);
        std::int64_t total = 0;
        for (const auto& l : levels) total += l.total_size;
        EXPECT_EQ(total, 300);
    }
}

// Rows are not merged by maker: the two rows of "A" remain separate entries, and the row with an
// empty maker is kept as well.
TEST(L2Book, AggregatedLevelKeepsEveryRowLargestFirst) {
    L2Book book;
    book.apply(row(DepthSide::Ask, 0, 20.00, 100, DepthOperation::Insert, ""));
    book.apply(row(DepthSide::Ask, 1, 20.00, 300, DepthOperation::Insert, "A"));
    book.apply(row(DepthSide::Ask, 2, 20.00, 100, DepthOperation::Insert, "A"));
    const auto levels = L2Book::aggregate(book.asks(), 10, false);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].price, 20.0);
    EXPECT_EQ(levels[0].total_size, 500);
    ASSERT_EQ(levels[0].exchanges.size(), 3u);
    EXPECT_EQ(levels[0].exchanges[0], (std::pair<std::string, std::int64_t>{"A", 300}));
    // The two rows of 100 tie, so only their sizes are checked and the order between them stays
    // open.
    EXPECT_EQ(levels[0].exchanges[1].second, 100);
    EXPECT_EQ(levels[0].exchanges[2].second, 100);
}

// The last argument of `aggregate` picks the direction: true sorts from the highest price down, as
// bids need, and false from the lowest up. The limit is applied after sorting. With a limit of 2
// the bids give 10.05 and 10.04, though they were entered at positions 1 and 3.
TEST(L2Book, AggregationOrdersAndTruncates) {
    L2Book book;
    const double prices[] = {10.02, 10.05, 10.01, 10.04, 10.03};
    for (int i = 0; i < 5; ++i) {
        book.apply(row(DepthSide::Bid, i, prices[i], 100));
        book.apply(row(DepthSide::Ask, i, prices[i] + 1.0, 100));
    }
    const auto bids = L2Book::aggregate(book.bids(), 2, true);
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0].price, 10.05);
    EXPECT_EQ(bids[1].price, 10.04);
    const auto asks = L2Book::aggregate(book.asks(), 2, false);
    ASSERT_EQ(asks.size(), 2u);
    // These prices are sums such as 10.01 + 1.0, which may differ from the literal in the last
    // bits, so exact equality would be too strict.
    EXPECT_DOUBLE_EQ(asks[0].price, 11.01);
    EXPECT_DOUBLE_EQ(asks[1].price, 11.02);
    // A limit of 0 gives no levels, and one above the number of levels gives all of them without
    // padding.
    EXPECT_TRUE(L2Book::aggregate(book.bids(), 0, true).empty());
    EXPECT_EQ(L2Book::aggregate(book.asks(), 50, false).size(), 5u);
    EXPECT_TRUE(L2Book::aggregate(BookSide{}, 10, true).empty());
}

// The key is the price in units of 1/10000. Converting an out-of-range double to an integer is
// undefined in C++, so huge and infinite prices must be clamped to the int64 limits first. NaN has
// no place in the order and yields no key.
TEST(L2Book, PriceKeyRoundsHalfAwayFromZeroAndSaturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double price;
        std::optional<std::int64_t> key;
    };
    const Case cases[] = {
        {10.00004, 100000},       {10.00006, 100001},
        {0.03125, 313},           {-0.03125, -313},  // 312.5 exactly: halves go away from zero
        {0.000049, 0},            {-10.00006, -100001},
        {1e300, max},             {-1e300, min},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {std::nan(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.price);
        EXPECT_EQ(price_key(c.price), c.key);
    }
}

// A NaN compares false with everything, so letting it into a maximum or a sort would make the
// result depend on row order. The row is passed over by price, yet still counts in `size`.
TEST(L2Book, NanPricesAreSkippedByBestPricesAndLadders) {
    L2Book book;
    book.apply(row(DepthSide::Bid, 0, std::nan(""), 100));
    EXPECT_FALSE(book.best_bid());
    EXPECT_TRUE(L2Book::aggregate(book.bids(), 10, true).empty());
    book.apply(row(DepthSide::Bid, 1, 9.5, 100));
    EXPECT_EQ(book.best_bid(), 9.5);
    ASSERT_EQ(L2Book::aggregate(book.bids(), 10, true).size(), 1u);
    EXPECT_EQ(book.bids().size(), 2u);  // the row still holds its position until deleted
}

// Adding two int64 maxima directly would be signed overflow, which is undefined; the total has to
// stop at the maximum.
TEST(L2Book, LevelTotalsSaturateInsteadOfOverflowing) {
    L2Book book;
    book.apply(row(DepthSide::Bid, 0, 1.0, std::numeric_limits<std::int64_t>::max()));
    book.apply(row(DepthSide::Bid, 1, 1.0, std::numeric_limits<std::int64_t>::max()));
    const auto levels = L2Book::aggregate(book.bids(), 10, true);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].total_size, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace varnholt

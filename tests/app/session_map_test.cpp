// The map's share of the session without a session: columns as the depth task
// adds them, trades as the trades task hands them over, map_history's answers.
#include "varnholt_gui/session_map.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace varnholt::gui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Refresh = SessionMap::Refresh;

// 2025-12-15 14:30:00 UTC, a whole second.
const Clock::time_point t0{std::chrono::milliseconds(1'765'809'000'000)};
constexpr std::int64_t t0_ms = 1'765'809'000'000;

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

std::vector<ibkr::TradeMessage> trades(std::initializer_list<std::pair<double, std::int64_t>> list) {
    std::vector<ibkr::TradeMessage> out;
    for (const auto& [price, size] : list) out.emplace_back(TradeUpdate{"14:30:00", price, size, "NSDQ"});
    return out;
}

std::string text(const std::optional<MapColumnPayload>& column) { return column ? to_text(*column) : "none"; }

TEST(SessionMap, KeepsNothingWhileOffAndStartsEmptyWhenOn) {
    SessionMap map(60min);
    const L2Book book = small_book();
    map.add_trades(trades({{10.01, 100}}), 10.00, 10.01);
    EXPECT_FALSE(map.add_column(t0 + 100ms, book, {}));
    EXPECT_EQ(map.columns(), 0u);

    map.set_enabled(true);
    ASSERT_TRUE(map.add_column(t0 + 200ms, book, {}));
    EXPECT_EQ(map.columns(), 1u);
    map.set_enabled(false);
    EXPECT_EQ(map.columns(), 0u);
    EXPECT_TRUE(map.history(t0_ms + 1000, 10, 100).columns.empty());
    map.set_enabled(true);
    EXPECT_EQ(map.columns(), 0u);
    // The trade from before is gone with what was kept.
    const auto column = map.add_column(t0 + 300ms, book, {});
    ASSERT_TRUE(column);
    EXPECT_TRUE(column->trades.empty());
}

TEST(SessionMap, AColumnIsTheWholeBookWithItsTradesOrAGapWithNeither) {
    SessionMap map(60min);
    map.set_enabled(true);
    L2Book book = small_book();
    // Before any price move a trade between the quotes has no side; it falls on
    // the nearest row, as a price from a dollar up does.
    map.add_trades(trades({{10.005, 5}, {10.01, 100}, {10.00, 30}, {10.01, 20}}), 10.00, 10.01);
    map.set_band(std::pair(9.50, 10.50));
    EXPECT_EQ(text(map.add_column(t0 + 100ms, book, {})),
              R"({"t":1765809000100,"ms":100,"step":0.01,"bid":10.0,"ask":10.01,)"
              R"("levels":[9.99,100,10.0,500,10.01,50,10.02,400],"trades":[10.0,0,30,0,10.01,120,0,5],)"
              R"("gap":false,"halted":false,"luld":[9.5,10.5]})");

    // Trades in a column without a book are not drawn: they go with it.
    map.add_trades(trades({{10.02, 10}}), 10.00, 10.01);
    EXPECT_EQ(text(map.add_column(t0 + 200ms, book, Refresh{map::Gap::reset, false})),
              R"({"t":1765809000200,"ms":100,"step":0.01,"bid":null,"ask":null,"levels":[],"trades":[],)"
              R"("gap":true,"halted":false,"luld":[9.5,10.5]})");
    EXPECT_EQ(text(map.add_column(t0 + 300ms, book, Refresh{map::Gap::none, true})),
              R"({"t":1765809000300,"ms":100,"step":0.01,"bid":null,"ask":null,"levels":[],"trades":[],)"
              R"("gap":true,"halted":true,"luld":[9.5,10.5]})");

    // A time not after the last column's makes none; its trades wait for the next.
    map.add_trades(trades({{10.02, 10}}), 10.00, 10.01);
    EXPECT_FALSE(map.add_column(t0 + 300ms, book, {}));
    // A locked price is one level of both sides; below a dollar the step is finer.
    map.set_band(std::pair(10.50, 9.50));  // no band: the limits are the wrong way round
    L2Book cheap("ABAT");
    put(cheap, DepthSide::Bid, "NSDQ", 0.5012, 1000);
    put(cheap, DepthSide::Ask, "ARCA", 0.5012, 400);
    EXPECT_EQ(text(map.add_column(t0 + 400ms, cheap, {})),
              R"({"t":1765809000400,"ms":100,"step":0.0001,"bid":0.5012,"ask":0.5012,"levels":[0.5012,1400],)"
              R"("trades":[10.02,10,0,0],"gap":false,"halted":false,"luld":null})");

    // A new session keeps the map on and nothing else, its band neither.
    map.set_band(std::pair(9.50, 10.50));
    map.start_session();
    EXPECT_TRUE(map.enabled());
    EXPECT_EQ(map.columns(), 0u);
    EXPECT_TRUE(map.add_column(t0 + 100ms, book, {})->luld == std::nullopt);
}

// Six minutes of columns: the oldest minute is kept at a second a column.
TEST(SessionMap, HistoryAtAZoomAndWhereOnlySecondsAreKept) {
    SessionMap map(60min);
    map.set_enabled(true);
    const L2Book book = small_book();
    for (int i = 1; i <= 3600; ++i) {
        map.add_trades(trades({{10.01, 1}}), 10.00, 10.01);
        ASSERT_TRUE(map.add_column(t0 + i * 100ms, book, {}));
    }
    const std::int64_t newest = t0_ms + 360'000;
    struct Case {
        const char* name;
        std::int64_t to, count, column_ms;
        std::size_t columns;
        std::int64_t ms;       // of every column
        std::int64_t last_t;   // the newest column's end
        std::int64_t bought;   // at 10.01 in each column
    };
    const std::vector<Case> cases = {
        {"the newest at full resolution", newest, 10, 100, 10, 100, newest, 1},
        {"merged to seconds", newest, 10, 1000, 10, 1000, newest, 10},
        {"merged to ten seconds, bounded by the history", newest, 2000, 10'000, 36, 10'000, newest, 100},
        {"where only seconds are kept, seconds at any finer zoom", t0_ms + 30'000, 50, 100, 5, 1000, t0_ms + 30'000,
         10},
        {"at most as many as asked", newest, 3, 200, 3, 200, newest, 2},
        {"up to a time between columns: none that reaches past it", newest - 50, 4, 100, 4, 100, newest - 100, 1},
        {"before the history", t0_ms - 1000, 2000, 100, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = map.history(c.to, c.count, c.column_ms);
        EXPECT_EQ(answer.column_ms, c.column_ms);
        ASSERT_EQ(answer.columns.size(), c.columns);
        if (c.columns == 0) continue;
        EXPECT_EQ(answer.columns.back().t, c.last_t);
        for (std::size_t i = 0; i < answer.columns.size(); ++i) {
            const auto& column = answer.columns[i];
            EXPECT_EQ(column.ms, c.ms);
            EXPECT_EQ(column.t % column.ms, 0);
            if (i > 0) {
                EXPECT_EQ(column.t - answer.columns[i - 1].t, column.ms);
            }
            EXPECT_EQ(column.levels, (std::vector<std::pair<double, std::int64_t>>{
                                         {9.99, 100}, {10.0, 500}, {10.01, 50}, {10.02, 400}}));
            ASSERT_EQ(column.trades.size(), 1u);
            EXPECT_EQ(column.trades[0].bought, c.bought);
        }
    }
}

}  // namespace
}  // namespace varnholt::gui

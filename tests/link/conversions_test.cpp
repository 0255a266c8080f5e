/*
 * Checks the conversions that turn decoded broker values into the records the link passes on, and
 * the test that recognises a taken client id in an error text. The tests are tables of inputs, run
 * without a connection, and lean on odd ones: NaN, numbers beyond 64 bits, unknown codes and
 * broken texts. Depth rows and trades are converted whatever they hold, whereas an RTVolume text
 * or a halted value that does not fit gives nullopt.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varnholt/ibkr/link.hpp"

namespace varnholt::ibkr {
namespace {

constexpr auto max64 = std::numeric_limits<std::int64_t>::max();

TEST(Conversions, DepthRows) {
    struct Case {
        std::int32_t side, operation;
        double size;
        DepthSide want_side;
        DepthOperation want_op;
        std::int64_t want_size;
    };
    // Sizes lose their fraction toward zero (-1.5 gives -1), are held at the 64-bit limits and
    // turn NaN into 0. Side 1 is the bid and the other values here the ask; an operation other
    // than 0, 1 or 2 becomes Update.
    const Case cases[] = {
        {1, 0, 99.9, DepthSide::Bid, DepthOperation::Insert, 99},
        {0, 1, -1.5, DepthSide::Ask, DepthOperation::Update, -1},
        {3, 2, 1e30, DepthSide::Ask, DepthOperation::Delete, max64},
        {1, 7, std::nan(""), DepthSide::Bid, DepthOperation::Update, 0},
        {-1, -1, -1e30, DepthSide::Ask, DepthOperation::Update, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side << " op " << c.operation << " size " << c.size);
        const auto plain = to_depth_update(DepthRow{4, c.operation, c.side, 10.5, c.size});
        EXPECT_EQ(plain.market_maker, "");
        EXPECT_EQ(plain.position, 4);
        EXPECT_EQ(plain.price, 10.5);
        EXPECT_EQ(plain.side, c.want_side);
        EXPECT_EQ(plain.operation, c.want_op);
        EXPECT_EQ(plain.size, c.want_size);
        const auto l2 = to_depth_update(DepthRowL2{4, "ARCA", c.operation, c.side, 10.5, c.size, true});
        EXPECT_EQ(l2.market_maker, "ARCA");
        EXPECT_EQ(l2.side, c.want_side);
        EXPECT_EQ(l2.operation, c.want_op);
        EXPECT_EQ(l2.size, c.want_size);
    }
}

TEST(Conversions, TradeTimeOfDayInUtcAndSizes) {
    struct Case {
        std::int64_t time;
        double size;
        const char* want_time;
        std::int64_t want_size;
    };
    // The time is taken modulo 86400 and rounded downward, so times before 1970 still give a time
    // of day: 1700000000 leaves 80000 s, which is 22:13:20, and -1 leaves 86399, which is
    // 23:59:59.
    const Case cases[] = {
        {1'700'000'000, 100.0, "22:13:20", 100},  // 2023-11-14 22:13:20 UTC
        {1'700'000'000 - 22 * 3600 - 13 * 60 - 20 + 9 * 3600 + 5 * 60, 0.5, "09:05:00", 0},
        {0, 1e30, "00:00:00", max64},
        {-1, std::nan(""), "23:59:59", 0},
        {86'399, 1.0, "23:59:59", 1},
        {max64, 1.0, "15:30:07", 1},
        {std::numeric_limits<std::int64_t>::min(), 1.0, "08:29:52", 1},
    };
    for (const auto& c : cases) {
        TradeTick tick;
        tick.time = c.time;
        tick.price = 12.5;
        tick.size = c.size;
        tick.exchange = "ARCA";
        const auto t = to_trade_update(tick);
        EXPECT_EQ(t.time, c.want_time);
        EXPECT_EQ(t.size, c.want_size);
        EXPECT_EQ(t.price, 12.5);
        EXPECT_EQ(t.exchange, "ARCA");
    }
}

TEST(Conversions, RtVolumeTexts) {
    struct Case {
        const char* text;
        std::optional<RtVolumeUpdate> want;
    };
    // The fourth and fifth parts are the total and the VWAP. Both must parse in full, so a space
    // before or a letter behind the number refuses the text. The first two parts may be empty, and
    // the sixth may be absent.
    const Case cases[] = {
        {"12.34;100;1700000000000;250000;12.3021;true", RtVolumeUpdate{250000, 12.3021}},
        {";;1700000000000;250000;12.3021;false", RtVolumeUpdate{250000, 12.3021}},
        {"1;2;3;4;5", RtVolumeUpdate{4, 5}},
        {"12.34;100;1700000000000;250000", std::nullopt},
        {"12.34;100;1700000000000;;12.3021;true", std::nullopt},
        {"12.34;100;1700000000000;250000;;true", std::nullopt},
        {"12.34;100;1700000000000;abc;12.3021;true", std::nullopt},
        {"12.34;100;1700000000000; 250000;12.3021;true", std::nullopt},
        {"12.34;100;1700000000000;250000x;12.3021;true", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rtvolume(c.text), c.want);
    }
}

TEST(Conversions, HaltedTickValues) {
    struct Case {
        double value;
        std::optional<HaltKind> want;
    };
    // The double must equal 0, 1 or 2 exactly: 1.0000001 is not rounded to halted.
    const Case cases[] = {
        {0, HaltKind::none},     {-0.0, HaltKind::none},   {1, HaltKind::halted},
        {2, HaltKind::paused},   {-1, std::nullopt},       {3, std::nullopt},
        {0.5, std::nullopt},     {1.0000001, std::nullopt}, {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(halt_kind_of(c.value), c.want);
    }
}

TEST(Conversions, IdInUseMarkers) {
    // A substring search, case included: "326" is found inside 1326, and "Early EOF" does not
    // match "early eof".
    EXPECT_TRUE(is_id_in_use("[326] Unable to connect as the client id is already in use."));
    EXPECT_TRUE(is_id_in_use("client id is already in use"));
    EXPECT_TRUE(is_id_in_use("The server may be rejecting connections from this host: early eof"));
    EXPECT_TRUE(is_id_in_use("anything 1326 anything"));
    EXPECT_FALSE(is_id_in_use("Connection refused"));
    EXPECT_FALSE(is_id_in_use("Early EOF"));
}

}  // namespace
}  // namespace varnholt::ibkr

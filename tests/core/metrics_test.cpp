/*
 * Feeds hand-built book sides to a MetricsTracker and checks the sample that update returns:
 * pressure, cumulative delta, z-score and best-bid tick counts. The tracker carries state from one
 * update to the next, so a test builds a new tracker per scenario and its expectations depend on
 * how many updates came before. The z-score tests recompute mean and population deviation from the
 * pressures the tracker itself reported, so they check window and formula rather than the
 * pressures.
 */
#include "varnholt/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace varnholt {
namespace {

// Puts the entire total into one level at one venue. Zero gives no levels, so a count of 0 in a
// case means an empty side and not a level of size 0.
std::vector<AggregatedLevel> side(std::int64_t total) {
    if (total == 0) {
        return {};
    }
    return {AggregatedLevel{10.0, total, {{"NSDQ", total}}}};
}

// The same book goes in three times: pressure must stay put while the delta grows by (bids - asks)
// / (bids + asks) per update. For 600 against 300 that is 300 / 900 = 1/3, so 1 after three
// updates.
TEST(MetricsTracker, PressureAndCumulativeDelta) {
    struct Case {
        const char* name;
        std::int64_t bids, asks;
        double pressure;
        double delta_step;
    };
    const Case cases[] = {
        {"bids twice the asks", 600, 300, 2.0, 1.0 / 3.0},
        {"no asks gives neutral pressure", 500, 0, 1.0, 1.0},
        {"empty book leaves the delta alone", 0, 0, 1.0, 0.0},
        {"asks only", 0, 400, 0.0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        const auto b = side(c.bids), a = side(c.asks);
        for (int i = 1; i <= 3; ++i) {
            const auto s = tracker.update(b, a, std::nullopt);
            EXPECT_DOUBLE_EQ(s.pressure, c.pressure);
            EXPECT_NEAR(s.cumulative_delta, c.delta_step * i, 1e-12);
        }
    }
}

TEST(MetricsTracker, ZScoreNeedsFiveSamplesAndUsesPopulationDeviation) {
    MetricsTracker tracker;
    const std::int64_t bids[] = {100, 200, 300, 400, 500, 600};
    std::vector<double> seen;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto s = tracker.update(side(bids[i]), side(100), std::nullopt);
        seen.push_back(s.pressure);
        // Asks stay at 100, so the pressures run 1, 2, 3 and so on. At the fifth the mean is 3 and
        // the variance 10 / 5 = 2, which gives a z-score of 2 / sqrt(2), about 1.414.
        if (i < 4) {
            EXPECT_FALSE(s.pressure_z) << "sample " << i + 1;
            continue;
        }
        ASSERT_TRUE(s.pressure_z) << "sample " << i + 1;
        double mean = 0;
        for (double p : seen) mean += p;
        mean /= static_cast<double>(seen.size());
        double var = 0;
        for (double p : seen) var += (p - mean) * (p - mean);
        var /= static_cast<double>(seen.size());
        EXPECT_NEAR(*s.pressure_z, (s.pressure - mean) / std::sqrt(var), 1e-12);
    }
}

// Equal pressures have a deviation of zero, and dividing by it would give NaN. The score must be
// present and exactly 0 instead.
TEST(MetricsTracker, FlatWindowGivesExactlyZero) {
    MetricsTracker tracker;
    MetricsSample s;
    for (int i = 0; i < 5; ++i) {
        s = tracker.update(side(300), side(300), std::nullopt);
    }
    ASSERT_TRUE(s.pressure_z);
    EXPECT_EQ(*s.pressure_z, 0.0);
}

// However many samples came before, a z-score is the newest pressure's against
// the last twenty only.
TEST(MetricsTracker, ZScoreOfTheLastTwentyPressuresOnly) {
    MetricsTracker tracker;
    std::vector<double> seen;
    for (int i = 0; i < 100; ++i) {
        // 37 and 101 share no factor, so the bid totals stay within 100 to 200 and do not repeat
        // in these 100 updates; no window is flat.
        const auto s = tracker.update(side(100 + (i * 37) % 101), side(100), std::nullopt);
        seen.push_back(s.pressure);
        if (seen.size() < MetricsTracker::min_z_samples) continue;
        const std::size_t n = std::min(seen.size(), MetricsTracker::window);
        double mean = 0;
        for (std::size_t k = seen.size() - n; k < seen.size(); ++k) mean += seen[k];
        mean /= static_cast<double>(n);
        double var = 0;
        for (std::size_t k = seen.size() - n; k < seen.size(); ++k) var += (seen[k] - mean) * (seen[k] - mean);
        var /= static_cast<double>(n);
        ASSERT_TRUE(s.pressure_z) << "sample " << i + 1;
        EXPECT_NEAR(*s.pressure_z, (s.pressure - mean) / std::sqrt(var), 1e-9) << "sample " << i + 1;
    }
}

TEST(MetricsTracker, BestBidMoves) {
    struct Case {
        const char* name;
        std::vector<std::optional<double>> bids;
        std::uint32_t up, down;
    };
    std::vector<std::optional<double>> rising;
    // 26 bids make 25 moves, since the first has nothing to be compared with.
    for (int i = 0; i < 26; ++i) rising.push_back(10.0 + 0.01 * i);
    const Case cases[] = {
        {"change within tolerance is no move", {10.00, 10.000005}, 0, 0},
        // Measured from 10.000008, not from 10.00: a bid within tolerance still becomes the last one.
        {"creeping within tolerance is no move", {10.00, 10.000008, 10.000016}, 0, 0},
        {"up then down", {10.00, 10.01, 10.00}, 1, 1},
        {"25 upward moves keep 20", rising, 20, 0},
        {"missing bid keeps the last one", {10.00, std::nullopt, 10.01}, 1, 0},
        {"first bid is no move", {10.00}, 0, 0},
        {"no bid before the first is no move", {std::nullopt, std::nullopt, 10.00}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricsTracker tracker;
        MetricsSample s;
        for (const auto& bid : c.bids) {
            s = tracker.update(side(100), side(100), bid);
        }
        EXPECT_EQ(s.upticks, c.up);
        EXPECT_EQ(s.downticks, c.down);
    }
}

TEST(MetricsTracker, OnlyTheGivenLevelsCount) {
    MetricsTracker tracker;
    std::vector<AggregatedLevel> bids = {{10.0, 100, {}}, {9.9, 200, {}}};
    std::vector<AggregatedLevel> asks = {{10.1, 150, {}}};
    // Sizes are summed over the levels: 300 bid against 150 asked.
    const auto s = tracker.update(bids, asks, 10.0);
    EXPECT_DOUBLE_EQ(s.pressure, 2.0);
    EXPECT_DOUBLE_EQ(s.cumulative_delta, 150.0 / 450.0);
}

}  // namespace
}  // namespace varnholt

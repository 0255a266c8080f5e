#pragma once
// Order-flow figures sampled once per ladder emission: book pressure and its
// z-score over a short window, a cumulative bid/ask imbalance, and the recent
// up and down moves of the best bid. Not thread-safe: its owner locks it.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "varnholt/book.hpp"

namespace varnholt {

struct MetricsSample {
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
};

class MetricsTracker {
public:
    static constexpr std::size_t window = 20;
    static constexpr std::size_t min_z_samples = 5;
    static constexpr double flat_deviation = 1e-9;
    static constexpr double tick_tolerance = 1e-5;
    static constexpr double neutral_pressure = 1.0;

    MetricsTracker();

    MetricsSample update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                         std::optional<double> best_bid);


private:
    std::optional<double> last_bid_;
    std::deque<double> pressure_history_;
    std::deque<std::int8_t> tick_history_;
    double cumulative_delta_ = 0.0;
};

}  // namespace varnholt

/*
 * Turns successive book snapshots into running indicators: the ratio of bid to ask size and its
 * z-score, a cumulative imbalance, and counts of recent best bid moves. State carries over from
 * one update to the next, so results depend on the order of calls.
 */
#include "varnholt/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "varnholt/saturating.hpp"

namespace varnholt {

namespace {

std::int64_t total_size(std::span<const AggregatedLevel> levels) {
    std::int64_t sum = 0;
    for (const auto& level : levels) {
        sum = saturating_add(sum, level.total_size);
    }
    return sum;
}

template <class T>
void push_windowed(std::deque<T>& queue, T value) {
    queue.push_back(value);
    if (queue.size() > MetricsTracker::window) {
        queue.pop_front();
    }
}

}  // namespace

// std::deque has no reserve; its blocks hold far more than 21 entries, so a
// full window never allocates after the first push.
MetricsTracker::MetricsTracker() = default;

MetricsSample MetricsTracker::update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                                     std::optional<double> best_bid) {
    MetricsSample out;
    const std::int64_t b = total_size(bids);
    const std::int64_t a = total_size(asks);
    const auto bd = static_cast<double>(b);
    const auto ad = static_cast<double>(a);

    // An empty ask side would divide by zero, so it counts as neutral.
    out.pressure = a > 0 ? bd / ad : neutral_pressure;
    push_windowed(pressure_history_, out.pressure);

    const std::size_t n = pressure_history_.size();
    if (n >= min_z_samples) {
        double sum = 0.0;
        for (double p : pressure_history_) {
            sum += p;
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0.0;
        for (double p : pressure_history_) {
            squares += (p - mean) * (p - mean);
        }
        const double deviation = std::sqrt(squares / static_cast<double>(n));
        // The window already includes the current value. When it is nearly flat the division would
        // blow up tiny differences, so the score is 0.
        out.pressure_z = deviation > flat_deviation ? (out.pressure - mean) / deviation : 0.0;
    }

    // Summed in floating point: B + A may not fit an int64 when sizes saturate.
    if (bd + ad > 0.0) {
        // Bids of 300 against asks of 100 add 200 / 400 = 0.5.
        cumulative_delta_ += (bd - ad) / (bd + ad);
    }
    out.cumulative_delta = cumulative_delta_;

    // Without a bid, the last known one is kept for the next comparison.
    if (best_bid) {
        const double bid = *best_bid;
        if (last_bid_) {
            // Only moves beyond the tolerance are pushed, so the window covers the latest moves,
            // not the latest updates.
            if (bid > *last_bid_ + tick_tolerance) {
                push_windowed<std::int8_t>(tick_history_, 1);
            } else if (bid < *last_bid_ - tick_tolerance) {
                push_windowed<std::int8_t>(tick_history_, -1);
            }
        }
        // Replaced even after a move within the tolerance, so a slow drift of such steps is never
        // counted.
        last_bid_ = bid;
    }
    out.upticks = static_cast<std::uint32_t>(std::count(tick_history_.begin(), tick_history_.end(), 1));
    out.downticks = static_cast<std::uint32_t>(std::count(tick_history_.begin(), tick_history_.end(), -1));
    return out;
}

}  // namespace varnholt

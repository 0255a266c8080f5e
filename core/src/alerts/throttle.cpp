/*
 * Lets through at most one alert per kind and interval. offer() returns an alert that may go out
 * now, or else holds it in its kind's slot, where only the latest alert and a count are kept.
 * take_due() hands over the bursts whose interval has passed, and next_due() says when to call it.
 */
#include "varnholt/alerts/throttle.hpp"

#include <utility>

namespace varnholt::alerts {

Throttle::Throttle(std::int64_t interval_ms) : interval_ms_(interval_ms) {}

bool Throttle::open(const Slot& slot, std::int64_t now_ms) const {
    // A clock set back also opens the slot; otherwise the kind would stay silent until the clock
    // caught up.
    return !slot.sent_at || now_ms < *slot.sent_at || now_ms - *slot.sent_at >= interval_ms_;
}

std::optional<Alert> Throttle::offer(Alert alert, std::int64_t now_ms) {
    Slot& slot = slots_[static_cast<std::size_t>(alert.kind)];
    // While a burst is held, a new alert joins it even if the interval is over, so it cannot
    // overtake older ones.
    if (!slot.held && open(slot, now_ms)) {
        slot.sent_at = now_ms;
        return alert;
    }
    if (slot.held) {
        slot.held->last = std::move(alert);
        ++slot.held->count;
    } else {
        slot.held = Burst{std::move(alert), 1};
    }
    return std::nullopt;
}

std::vector<Burst> Throttle::take_due(std::int64_t now_ms) {
    std::vector<Burst> due;
    for (auto& slot : slots_) {
        if (slot.held && open(slot, now_ms)) {
            due.push_back(std::move(*slot.held));
            slot.held.reset();
            // Handing over a burst starts a new interval: with 1000 ms, one taken at 6000 closes
            // the slot until 7000.
            slot.sent_at = now_ms;
        }
    }
    return due;
}

std::optional<std::int64_t> Throttle::next_due() const {
    std::optional<std::int64_t> earliest;
    for (const auto& slot : slots_) {
        if (slot.held) {
            // A held burst always has a sent_at: holding needs a closed interval.
            const std::int64_t at = *slot.sent_at + interval_ms_;
            if (!earliest || at < *earliest) earliest = at;
        }
    }
    return earliest;
}

}  // namespace varnholt::alerts

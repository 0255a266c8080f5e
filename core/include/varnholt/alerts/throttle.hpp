#pragma once
// At most one alert per kind per interval: the first goes at once, those that
// follow within the interval are held and go together when it ends, as one
// burst (the newest of them and how many there were), which starts the next
// interval. Times are handed in (ms since the epoch); a clock that steps back
// ends the interval.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "varnholt/alerts/alert.hpp"

namespace varnholt::alerts {

struct Burst {
    Alert last;
    std::size_t count = 0;
};

class Throttle {
public:
    explicit Throttle(std::int64_t interval_ms = 1000);

    // The alert when it may go now; nullopt when it is held for a burst.
    std::optional<Alert> offer(Alert alert, std::int64_t now_ms);
    // The bursts whose interval has ended by `now_ms`, one per kind, in kind order.
    std::vector<Burst> take_due(std::int64_t now_ms);
    // When the earliest held burst is due; nullopt when nothing is held.
    [[nodiscard]] std::optional<std::int64_t> next_due() const;

private:
    struct Slot {
        std::optional<std::int64_t> sent_at;
        std::optional<Burst> held;
    };
    [[nodiscard]] bool open(const Slot& slot, std::int64_t now_ms) const;

    std::int64_t interval_ms_;
    std::array<Slot, kind_count> slots_{};
};

}  // namespace varnholt::alerts

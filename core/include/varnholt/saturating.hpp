#pragma once
// Share counts from the broker can be as large as int64 allows (sizes saturate
// on conversion), so sums of them must saturate too instead of overflowing.
#include <cmath>
#include <cstdint>
#include <limits>

namespace varnholt {

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Truncates toward zero; beyond the range gives the nearest limit; NaN gives 0.
inline std::int64_t saturating_size(double value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double limit = 9223372036854775808.0;  // 2^63, exact in a double
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace varnholt

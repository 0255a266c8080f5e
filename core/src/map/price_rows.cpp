#include "varnholt/map/price_rows.hpp"

#include "varnholt/book.hpp"

#include <limits>

namespace varnholt::map {

namespace {

// Keys (1/10000) below a dollar are rows one to one; from a dollar up a row is 100 keys.
constexpr std::int64_t dollar_key = 10'000;
constexpr std::int64_t keys_per_cent = 100;

}  // namespace

std::optional<std::int32_t> key_row(std::int64_t key) {
    // |key| would overflow for the int64 minimum; it is far beyond the range anyway.
    if (key == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    const std::int64_t magnitude = key < 0 ? -key : key;
    std::int64_t row = magnitude;
    if (magnitude >= dollar_key) {
        row = dollar_key + (magnitude - dollar_key + keys_per_cent / 2) / keys_per_cent;  // half away from zero
    }
    if (row > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(key < 0 ? -row : row);
}

std::optional<std::int32_t> price_row(double price) {
    const auto key = price_key(price);
    if (!key) {
        return std::nullopt;
    }
    return key_row(*key);
}

double row_price(std::int32_t row) {
    const std::int64_t magnitude = row < 0 ? -static_cast<std::int64_t>(row) : row;
    double price = 0.0;
    if (magnitude < dollar_key) {
        price = static_cast<double>(magnitude) / 10'000.0;
    } else {
        // Whole cents first, then one division: 187.53 comes out as the double nearest to it.
        price = static_cast<double>(100 + (magnitude - dollar_key)) / 100.0;
    }
    return row < 0 ? -price : price;
}

double row_step(std::int32_t row) { return row >= dollar_key || row < -dollar_key ? 0.01 : 0.0001; }

}  // namespace varnholt::map

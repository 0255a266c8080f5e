#include "varnholt/book.hpp"

#include "varnholt/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace varnholt {

void to_json(nlohmann::ordered_json& out, const AggregatedLevel& level) {
    auto exchanges = nlohmann::ordered_json::array();
    for (const auto& [maker, size] : level.exchanges) {
        exchanges.push_back(nlohmann::ordered_json::array({maker, size}));
    }
    out = nlohmann::ordered_json::object();
    out["price"] = level.price;
    out["total_size"] = level.total_size;
    out["exchanges"] = std::move(exchanges);
}

std::optional<std::int64_t> price_key(double price) {
    if (std::isnan(price)) {
        return std::nullopt;
    }
    const double scaled = std::round(price * 10000.0);  // std::round: half away from zero
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (scaled >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (scaled < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(scaled);
}

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

void L2Book::apply(const DepthUpdate& update) { apply_impl(update); }
void L2Book::apply(DepthUpdate&& update) { apply_impl(std::move(update)); }

template <class Update>
void L2Book::apply_impl(Update&& update) {
    BookSide& side = update.side == DepthSide::Bid ? bids_ : asks_;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        auto [it, inserted] = side.try_emplace(update.position);
        BookEntry& entry = it->second;
        entry.market_maker = std::forward<Update>(update).market_maker;
        entry.price = update.price;
        entry.size = update.size;
    } else {
        side.erase(update.position);
    }
    ++update_count_;
}

namespace {

template <class Better>
std::optional<double> best_price(const BookSide& side, Better better) {
    std::optional<double> best;
    for (const auto& [position, entry] : side) {
        if (std::isnan(entry.price)) {
            continue;
        }
        if (!best || better(entry.price, *best)) {
            best = entry.price;
        }
    }
    return best;
}

}  // namespace

std::optional<double> L2Book::best_bid() const {
    return best_price(bids_, [](double a, double b) { return a > b; });
}

std::optional<double> L2Book::best_ask() const {
    return best_price(asks_, [](double a, double b) { return a < b; });
}

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& side, std::size_t max_levels, bool descending) {
    std::vector<AggregatedLevel> levels;
    if (max_levels == 0 || side.empty()) {
        return levels;
    }
    // Level index by price key; levels are opened in the order rows are met.
    std::unordered_map<std::int64_t, std::size_t> index_by_key;
    index_by_key.reserve(side.size());
    levels.reserve(side.size());
    for (const auto& [position, entry] : side) {
        const auto key = price_key(entry.price);
        if (!key) {
            continue;
        }
        auto [it, inserted] = index_by_key.try_emplace(*key, levels.size());
        if (inserted) {
            levels.push_back(AggregatedLevel{entry.price, 0, {}});
        }
        AggregatedLevel& level = levels[it->second];
        level.total_size = saturating_add(level.total_size, entry.size);
        level.exchanges.emplace_back(entry.market_maker, entry.size);
    }

    auto by_price = [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
        return descending ? a.price > b.price : a.price < b.price;
    };
    if (levels.size() > max_levels) {
        // Only the best max_levels are sorted; the tail is dropped unsorted.
        std::partial_sort(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(max_levels), levels.end(),
                          by_price);
        levels.resize(max_levels);
    } else {
        std::sort(levels.begin(), levels.end(), by_price);
    }
    for (auto& level : levels) {
        std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
    }
    return levels;
}

}  // namespace varnholt

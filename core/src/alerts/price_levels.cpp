#include "varnholt/alerts/price_levels.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace varnholt::alerts {

bool same_price(double a, double b) noexcept {
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a));
}

PriceLevels::Toggle PriceLevels::toggle(double price) {
    const auto at = std::lower_bound(levels_.begin(), levels_.end(), price);
    // The same tick may sit just below or just above in binary.
    for (auto it : {at, at == levels_.begin() ? at : std::prev(at)}) {
        if (it != levels_.end() && same_price(*it, price)) {
            levels_.erase(it);
            return Toggle::removed;
        }
    }
    if (levels_.size() >= max_levels) {
        return Toggle::full;
    }
    levels_.insert(at, price);
    return Toggle::added;
}

void PriceLevels::on_trade(double price, std::vector<double>& fired) {
    const std::optional<double> previous = last_;
    last_ = price;
    if (levels_.empty()) {
        return;
    }
    const auto reached = [&](double level) {
        if (same_price(level, price)) return true;
        if (!previous || same_price(level, *previous)) return false;  // on no side yet
        return *previous < level ? price >= level : price <= level;
    };
    // Looked for first: a trade that reaches nothing (nearly all) only reads.
    if (std::none_of(levels_.begin(), levels_.end(), reached)) {
        return;
    }
    std::copy_if(levels_.begin(), levels_.end(), std::back_inserter(fired), reached);
    levels_.erase(std::remove_if(levels_.begin(), levels_.end(), reached), levels_.end());
}

}  // namespace varnholt::alerts

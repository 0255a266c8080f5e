#pragma once
// The prices the trader wants to hear about. A level fires once, on the first
// trade at it or through it from the side the previous trade was on: a level
// above the last trade fires on a trade at or above it, one below on a trade at
// or below it. A level exactly at the last trade (or set before any trade) is
// on neither side: it fires on the next trade at it, and once a trade moves
// away without touching it, it is on that side and fires when the price comes
// back to it or through it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace varnholt::alerts {

class PriceLevels {
public:
    // Enough for any ladder the trader can click through; more is a page gone wrong.
    static constexpr std::size_t max_levels = 100;

    enum class Toggle : std::uint8_t { added, removed, full };
    // Adds the price, or removes it when it is set already. Only positive finite prices (checked by the caller).
    Toggle toggle(double price);
    // Ascending.
    [[nodiscard]] const std::vector<double>& levels() const noexcept { return levels_; }
    void clear() noexcept { levels_.clear(); }
    // A new session of another symbol: its prices say nothing about this one's.
    void forget_last_trade() noexcept { last_.reset(); }

    // A trade at `price`: the levels it reached leave the set and are appended
    // to `fired` (ascending). No allocation while no level fires.
    void on_trade(double price, std::vector<double>& fired);

private:
    std::vector<double> levels_;
    std::optional<double> last_;
};

// Two prices that stand for the same tick (the page sends back the doubles it
// was sent; this only absorbs decimal noise).
bool same_price(double a, double b) noexcept;

}  // namespace varnholt::alerts

#pragma once
// The busy open as the map's benchmarks model it: a book of 50 levels a side
// (three venues a level) whose sizes change 20,000 times a second, and 1,000
// trades a second at and about the touch. The touch walks a cent about three
// times a second, so a minute covers a few dozen cents. Deterministic.
#include <array>
#include <cstdint>
#include <random>

namespace varnholt::bench {

class BusyOpen {
public:
    static constexpr int levels_per_side = 50;
    static constexpr int venues_per_level = 3;
    static constexpr int rows_per_column = 2'000;  // a column is 100 ms
    static constexpr int trades_per_column = 100;
    static constexpr const char* venue_names[venues_per_level] = {"NSDQ", "ARCA", "EDGX"};

    struct Row {
        int side = 0;  // 0 ask, 1 bid, as TWS numbers them
        int position = 0;
        int venue = 0;
        double price = 0;
        std::int64_t size = 0;
    };

    BusyOpen() {
        for (auto& side : sizes_) {
            for (auto& level : side) {
                for (auto& size : level) size = 100 * lots_(rng_);
            }
        }
    }

    // Every row of the book as it stands (the first rows of a stream).
    template <class OnRow>
    void whole_book(OnRow&& on_row) const {
        for (int side = 0; side < 2; ++side) {
            for (int level = 0; level < levels_per_side; ++level) {
                for (int venue = 0; venue < venues_per_level; ++venue) on_row(row(side, level, venue));
            }
        }
    }

    // One column's rows and trades (price, size, and the touch at the time).
    template <class OnRow, class OnTrade>
    void column(OnRow&& on_row, OnTrade&& on_trade) {
        if (move_(rng_) < 3) {
            best_bid_cents_ += coin_(rng_) == 0 ? -1 : 1;
            whole_book(on_row);
        }
        for (int i = 0; i < rows_per_column; ++i) {
            const int side = coin_(rng_);
            const int level = level_(rng_);
            const int venue = venue_(rng_);
            sizes_[side][level][venue] = 100 * lots_(rng_);
            on_row(row(side, level, venue));
        }
        const double bid = price(1, 0);
        const double ask = price(0, 0);
        for (int i = 0; i < trades_per_column; ++i) {
            const int k = move_(rng_);
            on_trade(k < 4 ? ask : k < 8 ? bid : ask + 0.01, std::int64_t{100} * lots_(rng_), bid, ask);
        }
    }

private:
    double price(int side, int level) const {
        const int cents = side == 1 ? best_bid_cents_ - level : best_bid_cents_ + 1 + level;
        return cents / 100.0;
    }
    Row row(int side, int level, int venue) const {
        return {side, level * venues_per_level + venue, venue, price(side, level), sizes_[side][level][venue]};
    }

    std::mt19937 rng_{11};
    std::uniform_int_distribution<int> coin_{0, 1}, level_{0, levels_per_side - 1}, venue_{0, venues_per_level - 1},
        lots_{1, 50}, move_{0, 9};
    std::array<std::array<std::array<std::int64_t, venues_per_level>, levels_per_side>, 2> sizes_{};
    int best_bid_cents_ = 18'750;
};

}  // namespace varnholt::bench

#pragma once
// Merges consecutive columns into one (history.hpp says what a merged column
// holds and why). Its buffers are reused from one merge to the next.
#include "tier.hpp"

#include <cstdint>
#include <vector>

namespace varnholt::map {

class ColumnMerger {
public:
    // Forgets the columns added since the last finish.
    void start();
    // Columns come oldest first.
    void add(const Column& column);
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    // Appends the merged levels (bids, then asks) and trades to the vectors and
    // returns the header with their counts; then starts anew.
    struct Merged {
        ColumnHead head;
        std::size_t bids = 0;
        std::size_t asks = 0;
        std::size_t trades = 0;
    };
    Merged finish(std::vector<Level>& levels, std::vector<Traded>& trades);

    [[nodiscard]] std::size_t bytes_held() const noexcept;

private:
    struct Sum {
        std::int32_t row = 0;
        double weighted = 0.0;  // size times ns
    };
    struct TradeSum {
        std::int32_t row = 0;
        std::int64_t bought = 0;
        std::int64_t sold = 0;
        std::int64_t unknown = 0;
    };

    void add_side(std::vector<Sum>& sums, std::span<const Level> levels, double weight, bool descending);
    void add_trades(std::span<const Traded> trades);
    void write_side(const std::vector<Sum>& sums, std::vector<Level>& levels) const;

    std::size_t count_ = 0;
    Column only_;  // the first column: one alone is copied as it is
    ColumnHead head_;
    bool has_book_ = false;
    Gap last_gap_ = Gap::none;
    double book_ns_ = 0.0;
    std::vector<Sum> sums_[2];  // bids descending, asks ascending
    std::vector<TradeSum> trades_;
    std::vector<Sum> merged_;
    std::vector<TradeSum> merged_trades_;
};

}  // namespace varnholt::map

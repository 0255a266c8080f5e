/*
 * Folds a run of columns into one. Book sizes become means weighted by how long each column
 * lasted, while trade volumes are added up. A run is start(), then add() from oldest to newest,
 * then finish(), which appends the result and resets for the next run. Rows stay sorted
 * throughout, so each add is a single pass over the totals so far and the new column.
 */
#include "merger.hpp"

#include "varnholt/saturating.hpp"

#include <cmath>
#include <limits>

namespace varnholt::map {

namespace {

std::int32_t saturate_i32(std::int64_t value) {
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value > high ? high : value < low ? low : value);
}

}  // namespace

void ColumnMerger::start() {
    count_ = 0;
    head_ = {};
    has_book_ = false;
    last_gap_ = Gap::none;
    book_ns_ = 0.0;
    sums_[0].clear();
    sums_[1].clear();
    trades_.clear();
}

void ColumnMerger::add(const Column& column) {
    if (count_++ == 0) {
        // Copies the spans, not the data behind them, so the source must stay unchanged until
        // finish() if no second column follows.
        only_ = column;
        head_.start_ns = column.start_ns;
    }
    head_.end_ns = column.end_ns;
    head_.halted = head_.halted || column.halted;
    // Both edges are taken together, so a band never mixes two columns. A column without a band
    // leaves the earlier one in place.
    if (column.band_down != no_row || column.band_up != no_row) {
        head_.band_down = column.band_down;
        head_.band_up = column.band_up;
    }
    // A gap adds neither size nor time, so it doesn't pull the mean down; its trades still count
    // below.
    if (column.gap == Gap::none) {
        const double weight = static_cast<double>(column.end_ns - column.start_ns);
        has_book_ = true;
        book_ns_ += weight;
        head_.best_bid = column.best_bid;
        head_.best_ask = column.best_ask;
        add_side(sums_[0], column.bids, weight, true);
        add_side(sums_[1], column.asks, weight, false);
    } else {
        last_gap_ = column.gap;
    }
    add_trades(column.trades);
}

void ColumnMerger::add_side(std::vector<Sum>& sums, std::span<const Level> levels, double weight, bool descending) {
    // Both runs are in the side's order: one pass merges them.
    const auto before = [descending](std::int32_t a, std::int32_t b) { return descending ? a > b : a < b; };
    merged_.clear();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < sums.size() || j < levels.size()) {
        // A row missing from this column keeps its sum while book_ns_ has grown, so it counts as
        // size 0 for that time: 100 held for 3 ns and absent for 1 ns gives 300 / 4 = 75.
        if (j == levels.size() || (i < sums.size() && before(sums[i].row, levels[j].row))) {
            merged_.push_back(sums[i++]);
        } else if (i == sums.size() || before(levels[j].row, sums[i].row)) {
            merged_.push_back({levels[j].row, static_cast<double>(levels[j].size) * weight});
            ++j;
        } else {
            merged_.push_back({sums[i].row, sums[i].weighted + static_cast<double>(levels[j].size) * weight});
            ++i;
            ++j;
        }
    }
    // Swapping keeps the storage of both vectors for the next add.
    sums.swap(merged_);
}

void ColumnMerger::add_trades(std::span<const Traded> trades) {
    if (trades.empty()) {
        return;
    }
    merged_trades_.clear();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < trades_.size() || j < trades.size()) {
        if (j == trades.size() || (i < trades_.size() && trades_[i].row < trades[j].row)) {
            merged_trades_.push_back(trades_[i++]);
            continue;
        }
        // Starts from the new column's volumes; if the row already has a total, that is added and
        // both sides move on.
        TradeSum sum{trades[j].row, trades[j].bought, trades[j].sold, trades[j].unknown};
        if (i < trades_.size() && trades_[i].row == trades[j].row) {
            sum.bought = saturating_add(sum.bought, trades_[i].bought);
            sum.sold = saturating_add(sum.sold, trades_[i].sold);
            sum.unknown = saturating_add(sum.unknown, trades_[i].unknown);
            ++i;
        }
        merged_trades_.push_back(sum);
        ++j;
    }
    trades_.swap(merged_trades_);
}

void ColumnMerger::write_side(const std::vector<Sum>& sums, std::vector<Level>& levels) const {
    for (const Sum& sum : sums) {
        // finish() calls this only with book_ns_ above zero. A size of 1 held for 1 ns out of 4
        // gives 0.25, rounds to 0 and is left out.
        const double mean = std::round(sum.weighted / book_ns_);
        // A price that held size for a sliver of the time can round to no size at all.
        if (mean >= 1.0) {
            // Compared before the cast, since converting a double beyond the int32 range is
            // undefined.
            levels.push_back({sum.row, mean >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                                                            : static_cast<std::int32_t>(mean)});
        }
    }
}

ColumnMerger::Merged ColumnMerger::finish(std::vector<Level>& levels, std::vector<Traded>& trades) {
    Merged out;
    if (count_ == 1) {
        // One column: copied as it is, without a round trip through the mean.
        out.head.start_ns = only_.start_ns;
        out.head.end_ns = only_.end_ns;
        out.head.gap = only_.gap;
        out.head.halted = only_.halted;
        out.head.best_bid = only_.best_bid;
        out.head.best_ask = only_.best_ask;
        out.head.band_down = only_.band_down;
        out.head.band_up = only_.band_up;
        levels.insert(levels.end(), only_.bids.begin(), only_.bids.end());
        levels.insert(levels.end(), only_.asks.begin(), only_.asks.end());
        trades.insert(trades.end(), only_.trades.begin(), only_.trades.end());
        out.bids = only_.bids.size();
        out.asks = only_.asks.size();
        out.trades = only_.trades.size();
        start();
        return out;
    }
    out.head = head_;
    // One column with a book is enough for the merged column to have one. Otherwise the most
    // recent gap is the reason given, while halted stays set if any column was halted.
    out.head.gap = has_book_ ? Gap::none : last_gap_;
    // Columns of zero length give a total time of 0, which can't be divided by; such a merge has
    // no levels.
    if (has_book_ && book_ns_ > 0.0) {
        // The vector may already hold the levels of earlier columns, as in History::query, so the
        // counts are taken as differences.
        const std::size_t before_bids = levels.size();
        write_side(sums_[0], levels);
        out.bids = levels.size() - before_bids;
        write_side(sums_[1], levels);
        out.asks = levels.size() - before_bids - out.bids;
    }
    for (const TradeSum& t : trades_) {
        trades.push_back({t.row, saturate_i32(t.bought), saturate_i32(t.sold), saturate_i32(t.unknown)});
    }
    out.trades = trades_.size();
    start();
    return out;
}

std::size_t ColumnMerger::bytes_held() const noexcept {
    return (sums_[0].capacity() + sums_[1].capacity() + merged_.capacity()) * sizeof(Sum) +
           (trades_.capacity() + merged_trades_.capacity()) * sizeof(TradeSum);
}

}  // namespace varnholt::map

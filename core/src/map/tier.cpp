/*
 * Stores columns in arrays that grow at the back and are trimmed at the front. A header notes
 * where its levels and trades begin as positions counted since the last clear, and subtracting the
 * base gives the array index. Cutting a dead front therefore changes the base and leaves the
 * headers alone. Columns must be appended in time order, because lookup is a binary search on
 * their end times.
 */
#include "tier.hpp"

#include <algorithm>
#include <limits>

namespace varnholt::map {

namespace {

// Below this many dead elements a front is left alone: cutting it would cost more
// calls than it frees.
constexpr std::size_t min_dead_to_compact = 1024;

template <class T>
void cut_front(std::vector<T>& items, std::size_t dead) {
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(dead));
}

std::uint32_t count_of(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void History::Tier::append(const ColumnHead& head, std::span<const Level> bids, std::span<const Level> asks,
                           std::span<const Traded> trades) {
    Stored stored;
    stored.head = head;
    // With 5000 levels already cut and 200 held, the new column begins at 5200.
    stored.level_begin = level_base_ + levels_.size();
    stored.trade_begin = trade_base_ + trades_.size();
    stored.bids = count_of(bids.size());
    stored.asks = count_of(asks.size());
    stored.trades = count_of(trades.size());
    // Copies exactly the stored count, so header and data agree even if count_of had to cap it.
    levels_.insert(levels_.end(), bids.begin(), bids.begin() + stored.bids);
    levels_.insert(levels_.end(), asks.begin(), asks.begin() + stored.asks);
    trades_.insert(trades_.end(), trades.begin(), trades.begin() + stored.trades);
    heads_.push_back(stored);
}

void History::Tier::pop_front(std::size_t count) {
    // Asking for more than there is just empties the tier.
    first_ += std::min(count, size());
    compact();
}

void History::Tier::compact() {
    const std::size_t live = size();
    if (live == 0) {
        clear();  // keeps the arrays' storage for what comes next
        return;
    }
    // With 8000 live columns the cut comes at 2000 dead ones; with 400 it waits for 1024.
    if (first_ >= min_dead_to_compact && first_ >= live / 4) {
        cut_front(heads_, first_);
        first_ = 0;
    }
    // Everything before the oldest live column's data is dead. Read after the cut above, which may
    // have moved that header to index 0.
    const Stored& oldest = heads_[first_];
    const std::size_t dead_levels = oldest.level_begin - level_base_;
    if (dead_levels >= min_dead_to_compact && dead_levels >= (levels_.size() - dead_levels) / 4) {
        cut_front(levels_, dead_levels);
        level_base_ += dead_levels;
    }
    const std::size_t dead_trades = oldest.trade_begin - trade_base_;
    if (dead_trades >= min_dead_to_compact && dead_trades >= (trades_.size() - dead_trades) / 4) {
        cut_front(trades_, dead_trades);
        trade_base_ += dead_trades;
    }
}

void History::Tier::clear() noexcept {
    heads_.clear();
    first_ = 0;
    levels_.clear();
    level_base_ = 0;
    trades_.clear();
    trade_base_ = 0;
}

Column History::Tier::at(std::size_t i) const {
    const Stored& s = heads_[first_ + i];
    Column c;
    c.start_ns = s.head.start_ns;
    c.end_ns = s.head.end_ns;
    c.gap = s.head.gap;
    c.halted = s.head.halted;
    c.best_bid = s.head.best_bid;
    c.best_ask = s.head.best_ask;
    c.band_down = s.head.band_down;
    c.band_up = s.head.band_up;
    const Level* levels = levels_.data() + (s.level_begin - level_base_);
    c.bids = {levels, s.bids};
    c.asks = {levels + s.bids, s.asks};
    c.trades = {trades_.data() + (s.trade_begin - trade_base_), s.trades};
    return c;
}

std::size_t History::Tier::first_ending_after(std::int64_t time_ns) const noexcept {
    const auto begin = heads_.begin() + static_cast<std::ptrdiff_t>(first_);
    // A column ending exactly at time_ns is passed over. The result counts from the oldest live
    // column, as at() expects.
    const auto it = std::upper_bound(begin, heads_.end(), time_ns,
                                     [](std::int64_t t, const Stored& s) { return t < s.head.end_ns; });
    return static_cast<std::size_t>(it - begin);
}

std::size_t History::Tier::bytes_held() const noexcept {
    return heads_.capacity() * sizeof(Stored) + levels_.capacity() * sizeof(Level) +
           trades_.capacity() * sizeof(Traded);
}

}  // namespace varnholt::map

/*
 * Records order book snapshots and trades as columns over time and reads a span of them back at a
 * chosen resolution. Trades gather by price row until the next book, set of levels or gap closes a
 * column. That column enters the fine tier; ageing later merges old fine columns into the coarse
 * tier and drops what has left the window. Column end times strictly increase, so coarse followed
 * by fine reads as one sequence in time. Recording and querying share the scratch buffers, and
 * even the const query writes to them, so calls must not overlap.
 */
#include "varnholt/map/history.hpp"

#include "merger.hpp"
#include "tier.hpp"
#include "varnholt/map/price_rows.hpp"
#include "varnholt/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnholt::map {

namespace {

// Negative values become 0 and anything above 2147483647 stops there.
std::int32_t saturate_i32(std::int64_t value) {
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, high));
}

// Which multiple of `step` a column ending at `end_ns` falls in: columns cover
// (start, end], so one ending exactly on a multiple belongs to the one before.
std::int64_t bucket_of(std::int64_t end_ns, std::int64_t step) {
    // With a step of 100, an end of 100 gives t = 99 and bucket 0, while 101 gives t = 100 and
    // bucket 1.
    const std::int64_t t = end_ns - 1;
    const std::int64_t q = t / step;
    // Integer division truncates toward zero, so negative times need one less: with a step of 100,
    // t = -50 gives q = 0 and belongs in bucket -1.
    return (t % step != 0 && t < 0) ? q - 1 : q;
}

}  // namespace

// Buffers of the refresh being built and of merges, reused.
struct History::Scratch {
    struct RawLevel {
        std::int32_t row = 0;
        std::int64_t size = 0;
    };
    struct PendingTrade {
        std::int32_t row = 0;
        std::int64_t bought = 0;
        std::int64_t sold = 0;
        std::int64_t unknown = 0;
    };

    std::vector<RawLevel> raw;
    std::vector<Level> bids;
    std::vector<Level> asks;
    std::vector<PendingTrade> pending;  // trades since the last column, few prices
    std::vector<Traded> trades;
    ColumnMerger merger;
    std::vector<Level> merged_levels;
    std::vector<Traded> merged_trades;
    std::vector<std::size_t> offsets;  // a query's level and trade offsets per column
    // End of the last column added, empty at first and after clear(). Later columns must end after
    // it.
    std::optional<std::int64_t> newest_end;

    // Sorts the raw levels of one side best first, sums those that share a row,
    // and keeps those with size.
    void settle(std::vector<Level>& out, bool descending) {
        std::sort(raw.begin(), raw.end(), [descending](const RawLevel& a, const RawLevel& b) {
            return descending ? a.row > b.row : a.row < b.row;
        });
        out.clear();
        for (std::size_t i = 0; i < raw.size();) {
            std::int64_t size = 0;
            std::size_t end = i;
            for (; end < raw.size() && raw[end].row == raw[i].row; ++end) {
                // Different prices can share a row: from a dollar up a row is a cent, so 10.001
                // and 10.002 meet here. The sum stays in 64 bits and is narrowed only once
                // complete.
                size = saturating_add(size, raw[end].size);
            }
            if (size > 0) {
                out.push_back({raw[i].row, saturate_i32(size)});
            }
            i = end;
        }
        // Both sides collect into raw, so it has to be empty before the other one starts.
        raw.clear();
    }

    std::size_t bytes_held() const noexcept {
        return raw.capacity() * sizeof(RawLevel) + (bids.capacity() + asks.capacity()) * sizeof(Level) +
               pending.capacity() * sizeof(PendingTrade) + trades.capacity() * sizeof(Traded) + merger.bytes_held() +
               merged_levels.capacity() * sizeof(Level) + merged_trades.capacity() * sizeof(Traded) +
               offsets.capacity() * sizeof(std::size_t);
    }
};

std::size_t View::bytes_held() const noexcept {
    return columns_.capacity() * sizeof(Column) + levels_.capacity() * sizeof(Level) +
           trades_.capacity() * sizeof(Traded);
}

History::History() : History(Options{}) {}

History::History(Options options)
    : options_(options),
      fine_(std::make_unique<Tier>()),
      coarse_(std::make_unique<Tier>()),
      scratch_(std::make_unique<Scratch>()) {}

History::~History() = default;
History::History(History&&) noexcept = default;
History& History::operator=(History&&) noexcept = default;

void History::add_trade(double price, std::int64_t size, flow::Aggressor side) {
    // A price without a row or a size that isn't positive is ignored and leaves no pending entry.
    const auto row = price_row(price);
    if (!row || size <= 0) {
        return;
    }
    auto& pending = scratch_->pending;
    auto it =
        std::find_if(pending.begin(), pending.end(), [&](const Scratch::PendingTrade& t) { return t.row == *row; });
    if (it == pending.end()) {
        it = pending.insert(pending.end(), Scratch::PendingTrade{*row, 0, 0, 0});
    }
    // Anything but a buy or a sell counts as unknown, so no volume is lost.
    std::int64_t& volume = side == flow::Aggressor::buy    ? it->bought
                           : side == flow::Aggressor::sell ? it->sold
                                                           : it->unknown;
    volume = saturating_add(volume, size);
}

bool History::add_book(std::int64_t time_ns, const L2Book& book, const Marks& marks) {
    Scratch& s = *scratch_;
    // Refused before anything is touched: pending trades stay and go into the next column that is
    // accepted. An equal time is refused too.
    if (s.newest_end && time_ns <= *s.newest_end) {
        return false;
    }
    const auto collect = [&s](const BookSide& side) {
        side.for_each([&s](std::int32_t, const BookEntry& entry) {
            const auto row = price_row(entry.price);
            if (row && entry.size > 0) {
                s.raw.push_back({*row, entry.size});
            }
        });
    };
    // Collect and settle one side before the other; collecting both first would mix asks into the
    // bids.
    collect(book.bids());
    s.settle(s.bids, true);
    collect(book.asks());
    s.settle(s.asks, false);
    return add(time_ns, Gap::none, marks);
}

bool History::add_levels(std::int64_t time_ns, std::span<const AggregatedLevel> bids,
                         std::span<const AggregatedLevel> asks, const Marks& marks) {
    Scratch& s = *scratch_;
    if (s.newest_end && time_ns <= *s.newest_end) {
        return false;
    }
    const auto collect = [&s](std::span<const AggregatedLevel> levels) {
        for (const AggregatedLevel& level : levels) {
            const auto row = price_row(level.price);
            if (row && level.total_size > 0) {
                s.raw.push_back({*row, level.total_size});
            }
        }
    };
    collect(bids);
    s.settle(s.bids, true);
    collect(asks);
    s.settle(s.asks, false);
    return add(time_ns, Gap::none, marks);
}

bool History::add_gap(std::int64_t time_ns, Gap why, const Marks& marks) {
    Scratch& s = *scratch_;
    if (s.newest_end && time_ns <= *s.newest_end) {
        return false;
    }
    s.bids.clear();
    s.asks.clear();
    // Gap::none would record an empty book as a real one, so it is replaced by Gap::stream.
    return add(time_ns, why == Gap::none ? Gap::stream : why, marks);
}

bool History::add(std::int64_t time_ns, Gap gap, const Marks& marks) {
    Scratch& s = *scratch_;
    ColumnHead head;
    const std::int64_t max_span = options_.max_span.count();
    // A column starts where the last one ended, but at most max_span back: after an end of 100, a
    // column at 500 with a max_span of 300 starts at 200 and leaves 100 to 200 uncovered. The
    // first column has no predecessor and is taken to last one refresh.
    head.start_ns = s.newest_end ? std::max(*s.newest_end, time_ns - max_span) : time_ns - options_.refresh.count();
    head.end_ns = time_ns;
    head.halted = marks.halted || gap == Gap::halted;
    // A halt outranks the gap passed in. It also turns a column that came with levels into a gap,
    // so those levels are dropped below.
    head.gap = marks.halted ? Gap::halted : gap;
    if (head.gap != Gap::none) {
        s.bids.clear();
        s.asks.clear();
    }
    if (!s.bids.empty()) {
        // settle() put the best price of each side first.
        head.best_bid = s.bids.front().row;
    }
    if (!s.asks.empty()) {
        head.best_ask = s.asks.front().row;
    }
    if (marks.band) {
        // Each band edge is converted alone, so one without a row becomes no_row while the other
        // is kept.
        head.band_down = price_row(marks.band->first).value_or(no_row);
        head.band_up = price_row(marks.band->second).value_or(no_row);
    }
    // Pending trades are in order of first appearance, but ColumnMerger::add_trades needs rows
    // ascending.
    std::sort(s.pending.begin(), s.pending.end(),
              [](const Scratch::PendingTrade& a, const Scratch::PendingTrade& b) { return a.row < b.row; });
    s.trades.clear();
    for (const auto& t : s.pending) {
        s.trades.push_back({t.row, saturate_i32(t.bought), saturate_i32(t.sold), saturate_i32(t.unknown)});
    }
    // Emptied here so that each trade counts in one column only.
    s.pending.clear();
    fine_->append(head, s.bids, s.asks, s.trades);
    s.newest_end = time_ns;
    age(time_ns);
    return true;
}

void History::age(std::int64_t now_ns) {
    const std::int64_t window_start = now_ns - std::chrono::nanoseconds(options_.window).count();
    const std::int64_t fine_start = now_ns - options_.fine_span.count();
    // At least 1, because bucket_of divides by it.
    const std::int64_t step = std::max<std::int64_t>(options_.coarse_step.count(), 1);

    // Out of the window altogether: dropped, whichever tier holds them.
    fine_->pop_front(fine_->first_ending_after(window_start));
    coarse_->pop_front(coarse_->first_ending_after(window_start));

    // Fine columns older than the fine span go into the coarse tier, a whole
    // coarse step at a time, once the step has ended before the fine span.
    Scratch& s = *scratch_;
    while (!fine_->empty()) {
        const std::int64_t bucket = bucket_of(fine_->end_ns(0), step);
        const std::int64_t bucket_end = (bucket + 1) * step;  // a time in the window: no overflow
        // With a step of 60, a column ending at 60 is in bucket 0, which ends at 60: it waits
        // while fine_start is 59 and is merged once fine_start reaches 60. Stopping at the first
        // bucket that is too recent is enough, as the later ones end later still.
        if (bucket_end > fine_start) {
            break;
        }
        std::size_t n = 0;
        s.merger.start();
        // The front column defines the bucket, so n reaches at least 1 and the outer loop always
        // advances.
        while (n < fine_->size() && bucket_of(fine_->end_ns(n), step) == bucket) {
            s.merger.add(fine_->at(n));
            ++n;
        }
        s.merged_levels.clear();
        s.merged_trades.clear();
        const auto merged = s.merger.finish(s.merged_levels, s.merged_trades);
        const std::span<const Level> levels(s.merged_levels);
        coarse_->append(merged.head, levels.first(merged.bids), levels.subspan(merged.bids, merged.asks),
                        s.merged_trades);
        // Only after finish(): a single column is copied there through spans that point into the
        // fine tier, and popping could move or clear that data.
        fine_->pop_front(n);
    }
}

void History::clear() noexcept {
    fine_->clear();
    coarse_->clear();
    scratch_->pending.clear();
    // With no newest end, the next column may have any time, even one earlier than those just
    // cleared.
    scratch_->newest_end.reset();
}

std::size_t History::columns() const noexcept { return fine_->size() + coarse_->size(); }

std::optional<Column> History::newest() const {
    // The fine tier holds the newer columns, so the coarse tier answers only when it is empty. For
    // the oldest start the order is reversed.
    if (!fine_->empty()) {
        return fine_->at(fine_->size() - 1);
    }
    if (!coarse_->empty()) {
        return coarse_->at(coarse_->size() - 1);
    }
    return std::nullopt;
}

std::optional<std::int64_t> History::oldest_start_ns() const {
    if (!coarse_->empty()) {
        return coarse_->start_ns(0);
    }
    if (!fine_->empty()) {
        return fine_->start_ns(0);
    }
    return std::nullopt;
}

std::optional<std::int64_t> History::coarse_end_ns() const {
    if (coarse_->empty()) {
        return std::nullopt;
    }
    return coarse_->end_ns(coarse_->size() - 1);
}

void History::query(std::int64_t from_ns, std::int64_t to_ns, std::int64_t resolution_ns, View& out) const {
    out.columns_.clear();
    out.levels_.clear();
    out.trades_.clear();
    Scratch& s = *scratch_;
    s.offsets.clear();
    const std::int64_t step = std::max<std::int64_t>(resolution_ns, 1);
    ColumnMerger& merger = s.merger;
    merger.start();
    // Means something only while the merger holds a column, hence the empty() check before it is
    // compared.
    std::int64_t open_bucket = 0;

    const auto flush = [&] {
        const std::size_t level_at = out.levels_.size();
        const std::size_t trade_at = out.trades_.size();
        const auto merged = merger.finish(out.levels_, out.trades_);
        Column c;
        c.start_ns = merged.head.start_ns;
        c.end_ns = merged.head.end_ns;
        c.gap = merged.head.gap;
        c.halted = merged.head.halted;
        c.best_bid = merged.head.best_bid;
        c.best_ask = merged.head.best_ask;
        c.band_down = merged.head.band_down;
        c.band_up = merged.head.band_up;
        // Five offsets per column, in the order the loop at the end reads them back.
        out.columns_.push_back(c);
        // Spans are set once the arrays stop growing.
        s.offsets.insert(s.offsets.end(), {level_at, merged.bids, merged.asks, trade_at, merged.trades});
    };
    // The merger stays open from one tier to the next, so the last coarse and first fine columns
    // become one output column when they share a bucket.
    for (const Tier* tier : {coarse_.get(), fine_.get()}) {
        // Takes the columns that overlap the range, ending after from_ns and starting before
        // to_ns. Those at the edges are merged whole, not cut to the range.
        for (std::size_t i = tier->first_ending_after(from_ns); i < tier->size() && tier->start_ns(i) < to_ns; ++i) {
            const std::int64_t bucket = bucket_of(tier->end_ns(i), step);
            if (!merger.empty() && bucket != open_bucket) {
                flush();
            }
            open_bucket = bucket;
            merger.add(tier->at(i));
        }
    }
    if (!merger.empty()) {
        flush();
    }
    const std::span<const Level> levels(out.levels_);
    const std::span<const Traded> trades(out.trades_);
    for (std::size_t i = 0; i < out.columns_.size(); ++i) {
        // Level start, bid count, ask count, trade start and trade count; the column at index 2
        // reads from offset 10.
        const std::size_t* o = &s.offsets[i * 5];
        out.columns_[i].bids = levels.subspan(o[0], o[1]);
        out.columns_[i].asks = levels.subspan(o[0] + o[1], o[2]);
        out.columns_[i].trades = trades.subspan(o[3], o[4]);
    }
}

std::size_t History::bytes_held() const noexcept {
    return sizeof(History) + sizeof(Tier) * 2 + sizeof(Scratch) + fine_->bytes_held() + coarse_->bytes_held() +
           scratch_->bytes_held();
}

}  // namespace varnholt::map

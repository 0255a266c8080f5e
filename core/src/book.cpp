#include "varnholt/book.hpp"

#include "varnholt/saturating.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnholt {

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

BookEntry& BookSide::set(std::int32_t position) {
    if (position >= 0 && position < indexed_positions) {
        const auto index = static_cast<std::size_t>(position);
        if (index >= slots_.size()) {
            slots_.resize(index + 1);
        }
        Slot& slot = slots_[index];
        if (!slot.present) {
            slot.present = true;
            slot.entry.market_maker.clear();  // keeps its storage
            slot.entry.price = 0.0;
            slot.entry.size = 0;
            ++size_;
        }
        return slot.entry;
    }
    auto [it, inserted] = others_.try_emplace(position);
    if (inserted) {
        ++size_;
    }
    return it->second;
}

void BookSide::erase(std::int32_t position) {
    if (position >= 0 && position < indexed_positions) {
        const auto index = static_cast<std::size_t>(position);
        if (index < slots_.size() && slots_[index].present) {
            slots_[index].present = false;  // the entry's text keeps its storage for the next row
            --size_;
        }
        return;
    }
    size_ -= others_.erase(position);
}

void BookSide::clear() noexcept {
    for (Slot& slot : slots_) {
        slot.present = false;
    }
    others_.clear();
    size_ = 0;
}

const BookEntry* BookSide::find(std::int32_t position) const {
    if (position >= 0 && position < indexed_positions) {
        const auto index = static_cast<std::size_t>(position);
        return index < slots_.size() && slots_[index].present ? &slots_[index].entry : nullptr;
    }
    const auto it = others_.find(position);
    return it == others_.end() ? nullptr : &it->second;
}

template <class Update>
void L2Book::apply_impl(Update&& update) {
    BookSide& side = update.side == DepthSide::Bid ? bids_ : asks_;
    if (update.operation != DepthOperation::Delete && update.size != 0) {
        BookEntry& entry = side.set(update.position);
        entry.market_maker = std::forward<Update>(update).market_maker;
        entry.price = update.price;
        entry.size = update.size;
    } else {
        side.erase(update.position);
    }
    ++update_count_;
}

void L2Book::reset() noexcept {
    bids_.clear();
    asks_.clear();
}

namespace {

template <class Better>
std::optional<double> best_price(const BookSide& side, Better better) {
    std::optional<double> best;
    side.for_each([&](std::int32_t, const BookEntry& entry) {
        if (!std::isnan(entry.price) && (!best || better(entry.price, *best))) {
            best = entry.price;
        }
    });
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
    // Rows in position order with their price keys, stably sorted by key: rows of
    // one level end up adjacent and keep the order in which they were met, so
    // the first of them gives the level's price. Different keys order exactly
    // as their prices do, which makes this the price order of the levels.
    struct KeyedRow {
        std::int64_t key;
        std::uint32_t met;  // order in which the row was met: makes the sort stable without a buffer
        const BookEntry* entry;
    };
    thread_local std::vector<KeyedRow> rows;  // scratch, reused across calls
    rows.clear();
    rows.reserve(side.size());
    side.for_each([&](std::int32_t, const BookEntry& entry) {
        if (const auto key = price_key(entry.price)) {
            rows.push_back({*key, static_cast<std::uint32_t>(rows.size()), &entry});
        }
    });
    std::sort(rows.begin(), rows.end(), [descending](const KeyedRow& a, const KeyedRow& b) {
        if (a.key != b.key) {
            return descending ? a.key > b.key : a.key < b.key;
        }
        return a.met < b.met;
    });

    levels.reserve(std::min(max_levels, rows.size()));
    for (std::size_t i = 0; i < rows.size() && levels.size() < max_levels;) {
        std::size_t end = i + 1;
        while (end < rows.size() && rows[end].key == rows[i].key) {
            ++end;
        }
        AggregatedLevel& level = levels.emplace_back();
        level.price = rows[i].entry->price;
        level.exchanges.reserve(end - i);
        for (std::size_t r = i; r < end; ++r) {
            level.total_size = saturating_add(level.total_size, rows[r].entry->size);
            level.exchanges.emplace_back(rows[r].entry->market_maker, rows[r].entry->size);
        }
        // Levels hold a handful of rows: an insertion sort, stable and without a buffer.
        auto& pairs = level.exchanges;
        for (std::size_t k = 1; k < pairs.size(); ++k) {
            for (std::size_t j = k; j > 0 && pairs[j - 1].second < pairs[j].second; --j) {
                std::swap(pairs[j - 1], pairs[j]);
            }
        }
        i = end;
    }
    return levels;
}

}  // namespace varnholt

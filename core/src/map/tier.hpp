#pragma once
// Columns of one resolution, oldest first, in three contiguous arrays (headers,
// levels, trades) that grow at the back and are trimmed at the front. Trimming
// only moves a start index; the dead front is cut off once it is a quarter of
// what lives, so an array holds at most about 1.25 times its columns' data and
// moving costs a few copies per element over its life, not one per column.
#include "varnholt/map/history.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnholt::map {

// A column without its data: what a merge produces and a tier keeps.
struct ColumnHead {
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
    Gap gap = Gap::none;
    bool halted = false;
    std::int32_t best_bid = no_row;
    std::int32_t best_ask = no_row;
    std::int32_t band_down = no_row;
    std::int32_t band_up = no_row;
};

struct History::Tier {
    void append(const ColumnHead& head, std::span<const Level> bids, std::span<const Level> asks,
                std::span<const Traded> trades);
    // Drops the `count` oldest columns.
    void pop_front(std::size_t count);
    void clear() noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return heads_.size() - first_; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    // Column `i`, 0 the oldest; its spans stay valid until the tier changes.
    [[nodiscard]] Column at(std::size_t i) const;
    [[nodiscard]] std::int64_t start_ns(std::size_t i) const noexcept { return heads_[first_ + i].head.start_ns; }
    [[nodiscard]] std::int64_t end_ns(std::size_t i) const noexcept { return heads_[first_ + i].head.end_ns; }
    // The first column whose end is after `time_ns` (size() when none).
    [[nodiscard]] std::size_t first_ending_after(std::int64_t time_ns) const noexcept;
    [[nodiscard]] std::size_t bytes_held() const noexcept;

private:
    struct Stored {
        ColumnHead head;
        std::size_t level_begin = 0;  // in the tier's level stream since it was cleared
        std::size_t trade_begin = 0;
        std::uint32_t bids = 0;
        std::uint32_t asks = 0;
        std::uint32_t trades = 0;
    };

    void compact();

    std::vector<Stored> heads_;
    std::size_t first_ = 0;  // the oldest live header
    std::vector<Level> levels_;
    std::size_t level_base_ = 0;  // stream index of levels_[0]
    std::vector<Traded> trades_;
    std::size_t trade_base_ = 0;
};

}  // namespace varnholt::map

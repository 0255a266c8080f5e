#pragma once
// The map's history: where the liquidity sat and where it traded, over time. At
// each refresh of the ladder one column: the resting size per price row of both
// sides (all venues summed), the best bid and ask, the trades since the previous
// column by price row and side, and the marks a view needs (a gap and why, the
// LULD band, a halt). Kept for a window of time (`--map-minutes`).
//
// Why it is shaped so: the busy open gives ten columns a second of about a hundred
// levels, for an hour. A level is eight bytes (a price row, a size saturated to
// int32); the levels, trades and column headers of a tier each live in one
// contiguous array that grows at the back and is trimmed at the front, so once the
// arrays have grown to the window a column allocates nothing. Columns older than
// `fine_span` are merged into one column a second (the coarse tier), which bounds
// the memory of an hour to a few megabytes (bench/bench_map.cpp measures it).
//
// Merging columns (into the coarse tier, and in a query at a coarser zoom) takes,
// per price, the mean resting size over the time that held a book, weighted by
// each column's span: a wall that held the whole time shows at its size, one that
// flickered shows dimmer. (The maximum would draw a flicker as bright as a wall
// that held.) Traded volume is summed; the best bid and ask and the band are those
// of the last column with one (the close).
//
// Truth: a gap column holds no book, and no column ever takes a book from another.
// Time without any column (the process stood still, the clock jumped) is shown as
// nothing: a column covers at most `max_span` before its time.
//
// No threads, no clock: times (ns since the Unix epoch, UTC) are handed in and
// must increase. Not thread-safe.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"

namespace varnholt::map {

// `--map-minutes`: how much history is kept.
inline constexpr int default_minutes = 60;
inline constexpr int min_minutes = 1;
inline constexpr int max_minutes = 390;  // a whole regular session

// A row that is not there (no best bid, no band).
inline constexpr std::int32_t no_row = std::numeric_limits<std::int32_t>::min();

struct Level {
    std::int32_t row = 0;   // price_rows.hpp
    std::int32_t size = 0;  // shares, saturated to int32

    friend bool operator==(const Level&, const Level&) = default;
};

// Volume traded at one price row in a column, by who started the trades.
struct Traded {
    std::int32_t row = 0;
    std::int32_t bought = 0;
    std::int32_t sold = 0;
    std::int32_t unknown = 0;  // the classifier could not tell (Aggressor::none)

    friend bool operator==(const Traded&, const Traded&) = default;
};

// Why a column holds no book.
enum class Gap : std::uint8_t {
    none,           // it holds the book
    not_connected,  // no session, or TWS lost its connection to IB
    no_book_yet,    // connected, before the first depth row
    reset,          // the book was reset (317, a re-request) during the column
    halted,         // trading halted
    stream,         // the depth stream stopped delivering (a TWS error, 10089, 316)
};

struct Column {
    std::int64_t start_ns = 0;  // not included
    std::int64_t end_ns = 0;    // the refresh time, included
    Gap gap = Gap::none;        // merged: none when any part held a book
    bool halted = false;        // halted during some of its time
    std::int32_t best_bid = no_row;
    std::int32_t best_ask = no_row;
    std::int32_t band_down = no_row;  // LULD band when known
    std::int32_t band_up = no_row;
    std::span<const Level> bids;     // best first
    std::span<const Level> asks;     // best first
    std::span<const Traded> trades;  // by row, lowest first
};

// What the session knows at a refresh besides the book.
struct Marks {
    std::optional<std::pair<double, double>> band;  // limit down, limit up
    bool halted = false;                            // a halted column keeps no book
};

// Columns of a time range at a zoom, as History::query fills them. The columns'
// spans point into this object: it is moved, never copied.
class View {
public:
    View() = default;
    View(View&&) noexcept = default;
    View& operator=(View&&) noexcept = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    [[nodiscard]] std::span<const Column> columns() const noexcept { return columns_; }
    [[nodiscard]] std::size_t bytes_held() const noexcept;

private:
    friend class History;
    std::vector<Column> columns_;
    std::vector<Level> levels_;
    std::vector<Traded> trades_;
};

class History {
public:
    struct Options {
        std::chrono::minutes window{default_minutes};
        std::chrono::nanoseconds refresh = std::chrono::milliseconds(100);  // the span of a first column
        std::chrono::nanoseconds max_span = std::chrono::milliseconds(500);
        std::chrono::nanoseconds fine_span = std::chrono::minutes(5);  // kept at full resolution
        std::chrono::nanoseconds coarse_step = std::chrono::seconds(1);
    };

    History();
    explicit History(Options options);
    ~History();
    History(History&&) noexcept;
    History& operator=(History&&) noexcept;

    // A trade since the last column; it goes into the next one. A size of zero or
    // less or a price that is no number counts nothing.
    void add_trade(double price, std::int64_t size, flow::Aggressor side);

    // One refresh. Each returns false, adding nothing, when `time_ns` is not after
    // the newest column's (the trades wait for the next column). Levels holding
    // no size are left out; so are prices beyond the rows' range.
    bool add_book(std::int64_t time_ns, const L2Book& book, const Marks& marks);
    bool add_levels(std::int64_t time_ns, std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                    const Marks& marks);
    // A column without a book, and why (Gap::none is taken as Gap::stream).
    bool add_gap(std::int64_t time_ns, Gap why, const Marks& marks);

    // A new symbol: no column and no trade is kept.
    void clear() noexcept;

    [[nodiscard]] std::size_t columns() const noexcept;
    [[nodiscard]] std::optional<Column> newest() const;
    [[nodiscard]] std::optional<std::int64_t> oldest_start_ns() const;
    // The end of the newest column merged to `coarse_step`: columns ending at or
    // before it are that coarse, whatever a query asks (none: all are as they came).
    [[nodiscard]] std::optional<std::int64_t> coarse_end_ns() const;

    // The columns overlapping (from_ns, to_ns], each spanning at least
    // `resolution_ns`: stored columns whose end falls in the same multiple of it
    // (counted from the epoch) are merged; a stored column is never split, so
    // where the history is coarser than asked the view is too. Oldest first.
    void query(std::int64_t from_ns, std::int64_t to_ns, std::int64_t resolution_ns, View& out) const;

    // Memory held by the columns, levels, trades and scratch space.
    [[nodiscard]] std::size_t bytes_held() const noexcept;

    struct Tier;
    struct Scratch;

private:
    bool add(std::int64_t time_ns, Gap gap, const Marks& marks);
    void age(std::int64_t now_ns);

    Options options_;
    std::unique_ptr<Tier> fine_;
    std::unique_ptr<Tier> coarse_;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace varnholt::map

#pragma once
// Order flow on the ladder: which side started each trade, the volume bought
// and sold at each price over a sliding window, how each shown level's total
// size changed since the previous ladder refresh, which venues pulled or
// stacked at a level over the last few seconds, and which levels and venue
// rows are large against the median level.
//
// Two owners: TradeFlow is fed by the trades task and read by the depth task
// at a refresh, so the session keeps it behind its own lock; BookFlow belongs
// to the depth task alone. Neither does I/O nor reads the clock: times are
// handed in, so tests and benchmarks drive them. Neither is thread-safe.
//
// Prices are compared by price_key (1/10000), as the book aggregates them, so
// a trade's price meets the level it traded at exactly.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnholt/book.hpp"

namespace varnholt::flow {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds default_window{60};
inline constexpr double default_large_factor = 3.0;
// A venue's size change at a level marks it pulled or stacked for this long.
inline constexpr std::chrono::seconds venue_memory{3};
// Trades of one price and side that come within this time of the first of
// them share one entry of the window and leave it together (up to this much
// early), so the window's memory follows the prices traded, not the number of
// trades of a busy tape.
inline constexpr std::chrono::milliseconds window_resolution{100};

enum class Aggressor : std::uint8_t { none, buy, sell };

// Who started a trade. At or above the best ask: a buyer lifted the offer; at
// or below the best bid: a seller hit the bid. Anywhere else (between the two,
// a side missing, or a locked or crossed book where both hold) the tick rule
// decides: above the previous trade's price a buy, below it a sell, at the
// same price like the last move; before any move, none.
class TradeClassifier {
public:
    // A price that is not a number is ignored and leaves the tick rule as it was.
    Aggressor classify(double price, std::optional<double> best_bid, std::optional<double> best_ask);

private:
    std::optional<std::int64_t> last_key_;
    Aggressor last_move_ = Aggressor::none;
};

struct Traded {
    std::int64_t bought = 0;
    std::int64_t sold = 0;

    friend bool operator==(const Traded&, const Traded&) = default;
};

// Volume bought and sold per price over a sliding window. Trades the tick rule
// cannot place (none) count on neither side.
class TradeFlow {
public:
    explicit TradeFlow(Clock::duration window = default_window);

    // Classifies one trade against the best prices at its time and counts it.
    // A size of zero or less or a price that is not a number counts nothing.
    Aggressor add(Clock::time_point at, double price, std::int64_t size, std::optional<double> best_bid,
                  std::optional<double> best_ask);

    // Drops what has left the window at `now`.
    void expire(Clock::time_point now);

    [[nodiscard]] Traded at(std::int64_t price_key) const;
    [[nodiscard]] Clock::duration window() const noexcept { return window_; }
    // Entries held (trades of one price and side close together share one).
    [[nodiscard]] std::size_t entries() const noexcept { return entries_.size(); }

    // Whether any volume changed since the last call; clears the mark.
    bool take_changed() noexcept;

private:
    struct Entry {
        Clock::time_point at;
        std::int64_t key = 0;
        std::int64_t size = 0;
        Aggressor side = Aggressor::none;
    };

    Clock::duration window_;
    TradeClassifier classifier_;
    std::deque<Entry> entries_;  // oldest first
    std::unordered_map<std::int64_t, Traded> totals_;
    bool changed_ = false;
};

// A venue of a level that pulled, stacked or is large.
struct VenueFlow {
    std::string venue;
    std::int64_t size = 0;    // its size at the level now; 0: it left the level
    std::int64_t change = 0;  // net size change over the last venue_memory: < 0 pulled, > 0 stacked
    bool large = false;

    friend bool operator==(const VenueFlow&, const VenueFlow&) = default;
};

struct LevelFlow {
    double price = 0.0;
    std::int64_t bought = 0;
    std::int64_t sold = 0;
    // Total size change since the previous refresh; none on the first refresh
    // and for a level that was outside the levels shown then (its size was not known).
    std::optional<std::int64_t> change;
    bool large = false;
    // The level's venues (rows of one venue counted together) that pulled,
    // stacked or are large, in the level's order; then those that left it.
    std::vector<VenueFlow> venues;

    friend bool operator==(const LevelFlow&, const LevelFlow&) = default;
};

struct FlowView {
    std::vector<LevelFlow> bids;
    std::vector<LevelFlow> asks;
    // K times the median total size of the levels shown; none while no level has size.
    std::optional<double> large_size;
};

// What changed from one ladder refresh to the next. A level or venue is only
// compared where both refreshes showed the price range (a level scrolling in
// at the edge was not absent before, only unseen), or where a side was shown
// whole (fewer levels than the depth).
class BookFlow {
public:
    explicit BookFlow(double large_factor = default_large_factor);

    // A refresh: the levels shown of each side, best first, and the display
    // depth they were cut to. Fills `out` (its vectors are reused).
    void refresh(Clock::time_point now, std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                 std::size_t depth, const TradeFlow& trades, FlowView& out);

    // The levels of the last refresh again, for traded volume or marks that
    // changed while the book stood still: every change is 0.
    void view(Clock::time_point now, const TradeFlow& trades, FlowView& out);

    // Drops venue moves older than venue_memory; true when a mark ended.
    bool expire(Clock::time_point now);

    // Forgets the last refresh and every move: the book was reset.
    void reset();

    // Whether a refresh was seen since the start or the last reset.
    [[nodiscard]] bool refreshed() const noexcept { return has_previous_; }

private:
    struct Move {
        Clock::time_point at;
        std::uint8_t side = 0;
        std::int64_t key = 0;
        std::string venue;
        std::int64_t delta = 0;
    };
    struct VenueNet {
        std::string venue;
        std::int64_t net = 0;  // the sum of its moves held
    };
    struct Shown {
        std::vector<AggregatedLevel> levels;
        std::vector<std::int64_t> keys;  // price keys of `levels`
        bool whole = false;              // fewer levels than the depth: the whole side was shown
    };

    void diff_side(Clock::time_point now, std::uint8_t side, const Shown& before,
                   std::span<const AggregatedLevel> levels, std::span<const std::int64_t> keys, bool whole,
                   std::vector<LevelFlow>& out);
    void diff_venues(Clock::time_point now, std::uint8_t side, std::int64_t key, const AggregatedLevel& then,
                     const AggregatedLevel& now_level);
    void push_move(Clock::time_point now, std::uint8_t side, std::int64_t key, const std::string& venue,
                   std::int64_t delta);
    void add_net(std::uint8_t side, std::int64_t key, const std::string& venue, std::int64_t delta);
    void fill_side(std::uint8_t side, std::span<const AggregatedLevel> levels, std::span<const std::int64_t> keys,
                   const TradeFlow& trades, std::vector<LevelFlow>& out) const;
    std::optional<double> large_size(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks);

    double large_factor_;
    bool has_previous_ = false;
    Shown previous_[2];
    std::vector<std::int64_t> keys_[2];  // price keys of the levels being refreshed
    std::deque<Move> moves_;             // oldest first
    // Per side and price key: the venues whose moves held do not sum to zero.
    // Looked up once per level shown; most levels have none.
    std::unordered_map<std::int64_t, std::vector<VenueNet>> net_[2];
    std::optional<double> large_size_;  // of the refresh being built
    std::vector<std::int64_t> totals_scratch_;
};

}  // namespace varnholt::flow

#pragma once
// Level-2 depth book of one symbol, kept exactly as the broker describes it.
//
// Rows are keyed by the position the broker assigns (never shifted, never
// re-sorted), in one table per side, so applying a row costs O(1) whatever
// the depth. Price levels exist only in the aggregated view, built on demand at
// most once per emission and never cached.
//
// Not thread-safe: the owner keeps the book behind one lock.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnholt {

enum class DepthSide : std::uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct DepthUpdate {
    std::string market_maker;
    double price = 0.0;
    std::int64_t size = 0;
    std::int32_t position = 0;
    DepthSide side = DepthSide::Bid;
    DepthOperation operation = DepthOperation::Insert;
};

struct BookEntry {
    std::string market_maker;
    double price = 0.0;
    std::int64_t size = 0;
};

struct AggregatedLevel {
    double price = 0.0;
    std::int64_t total_size = 0;
    std::vector<std::pair<std::string, std::int64_t>> exchanges;  // largest size first

    friend bool operator==(const AggregatedLevel&, const AggregatedLevel&) = default;
};

// One side's rows by position. TWS numbers positions from 0 up to the rows
// asked for, so they index a vector whose slots are reused: a row coming and
// going allocates nothing. A position beyond the vector's bound (only a faulty
// peer sends one) is kept in a map, so no input grows the vector past it.
class BookSide {
public:
    // The entry at `position`, created empty when absent.
    BookEntry& set(std::int32_t position);
    void erase(std::int32_t position);
    void clear() noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // The entry at `position`, or null.
    [[nodiscard]] const BookEntry* find(std::int32_t position) const;

    // f(position, entry) for every row: positions of the vector in order, then the others.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].present) {
                f(static_cast<std::int32_t>(i), slots_[i].entry);
            }
        }
        for (const auto& [position, entry] : others_) {
            f(position, entry);
        }
    }

    // Positions below this index the vector.
    static constexpr std::int32_t indexed_positions = 1024;

private:
    struct Slot {
        BookEntry entry;
        bool present = false;
    };
    std::vector<Slot> slots_;
    std::unordered_map<std::int32_t, BookEntry> others_;
    std::size_t size_ = 0;
};

// Price key of a level: round(price * 10000), half away from zero, saturated
// to the int64 range. NaN has no key: rows with a NaN price are skipped by the
// best-price scans and by aggregation, because they cannot be ordered or
// shown; they still occupy their position until deleted.
std::optional<std::int64_t> price_key(double price);

class L2Book {
public:
    explicit L2Book(std::string symbol = {});

    void apply(const DepthUpdate& update);
    void apply(DepthUpdate&& update);

    // Empties both sides, keeping update_count: TWS has reset its depth data
    // and re-sends the book from scratch.
    void reset() noexcept;

    [[nodiscard]] std::optional<double> best_bid() const;
    [[nodiscard]] std::optional<double> best_ask() const;

    // Levels of one side, best first (descending for bids), at most max_levels.
    [[nodiscard]] static std::vector<AggregatedLevel> aggregate(const BookSide& side, std::size_t max_levels,
                                                                bool descending);

    [[nodiscard]] const std::string& symbol() const noexcept { return symbol_; }
    [[nodiscard]] const BookSide& bids() const noexcept { return bids_; }
    [[nodiscard]] const BookSide& asks() const noexcept { return asks_; }
    [[nodiscard]] std::uint64_t update_count() const noexcept { return update_count_; }

private:
    template <class Update>
    void apply_impl(Update&& update);

    std::string symbol_;
    BookSide bids_;
    BookSide asks_;
    std::uint64_t update_count_ = 0;
};

}  // namespace varnholt

#include "varnholt/flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "varnholt/saturating.hpp"

namespace varnholt::flow {

namespace {

constexpr std::uint8_t bid_side = 0;
constexpr std::uint8_t ask_side = 1;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Levels from the book's aggregation always have a key (NaN prices are never shown).
std::int64_t key_of(const AggregatedLevel& level) { return price_key(level.price).value_or(0); }

// Best first: bids from the highest price, asks from the lowest.
bool better(std::uint8_t side, std::int64_t a, std::int64_t b) { return side == bid_side ? a > b : a < b; }

// Whether a refresh that showed `levels` would have shown a level at `key`.
bool in_shown_range(std::uint8_t side, std::span<const AggregatedLevel> levels, bool whole, std::int64_t key) {
    if (whole) {
        return true;
    }
    return !levels.empty() && !better(side, key_of(levels.back()), key);
}

// A level's rows summed per venue, in the order the venues are first met.
void sum_by_venue(const AggregatedLevel& level, std::vector<std::pair<std::string, std::int64_t>>& out) {
    out.clear();
    for (const auto& [venue, size] : level.exchanges) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& v) { return v.first == venue; });
        if (it == out.end()) {
            out.emplace_back(venue, size);
        } else {
            it->second = saturating_add(it->second, size);
        }
    }
}

}  // namespace

// --- TradeClassifier ----------------------------------------------------------

Aggressor TradeClassifier::classify(double price, std::optional<double> best_bid, std::optional<double> best_ask) {
    const auto key = price_key(price);
    if (!key) {
        return Aggressor::none;
    }
    Aggressor by_tick = last_move_;
    if (last_key_ && *key != *last_key_) {
        by_tick = *key > *last_key_ ? Aggressor::buy : Aggressor::sell;
        last_move_ = by_tick;
    }
    last_key_ = *key;

    const auto bid = best_bid ? price_key(*best_bid) : std::nullopt;
    const auto ask = best_ask ? price_key(*best_ask) : std::nullopt;
    const bool at_ask = ask && *key >= *ask;
    const bool at_bid = bid && *key <= *bid;
    if (at_ask && !at_bid) {
        return Aggressor::buy;
    }
    if (at_bid && !at_ask) {
        return Aggressor::sell;
    }
    return by_tick;
}

// --- TradeFlow ------------------------------------------------------------------

TradeFlow::TradeFlow(Clock::duration window) : window_(window) {}

Aggressor TradeFlow::add(Clock::time_point at, double price, std::int64_t size, std::optional<double> best_bid,
                         std::optional<double> best_ask) {
    const Aggressor side = classifier_.classify(price, best_bid, best_ask);
    if (side == Aggressor::none || size <= 0) {
        return side;
    }
    const std::int64_t key = *price_key(price);
    // Trades of a sweep or a burst come close together at a few prices: they
    // join an entry of the last resolution step instead of adding one each.
    Entry* joined = nullptr;
    for (auto it = entries_.rbegin(); it != entries_.rend() && at - it->at < window_resolution; ++it) {
        if (it->key == key && it->side == side) {
            joined = &*it;
            break;
        }
    }
    if (joined != nullptr) {
        joined->size = saturating_add(joined->size, size);
    } else {
        entries_.push_back(Entry{at, key, size, side});
    }
    Traded& total = totals_[key];
    if (side == Aggressor::buy) {
        total.bought = saturating_add(total.bought, size);
    } else {
        total.sold = saturating_add(total.sold, size);
    }
    changed_ = true;
    return side;
}

void TradeFlow::expire(Clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().at >= window_) {
        const Entry& old = entries_.front();
        auto it = totals_.find(old.key);
        if (it != totals_.end()) {
            // A saturated total cannot be taken apart exactly; it only ever shrinks toward zero.
            std::int64_t& side = old.side == Aggressor::buy ? it->second.bought : it->second.sold;
            side = std::max<std::int64_t>(0, saturating_sub(side, old.size));
            if (it->second == Traded{}) {
                totals_.erase(it);
            }
        }
        entries_.pop_front();
        changed_ = true;
    }
}

Traded TradeFlow::at(std::int64_t price_key) const {
    const auto it = totals_.find(price_key);
    return it == totals_.end() ? Traded{} : it->second;
}

bool TradeFlow::take_changed() noexcept { return std::exchange(changed_, false); }

// --- BookFlow --------------------------------------------------------------------

BookFlow::BookFlow(double large_factor) : large_factor_(large_factor) {}

void BookFlow::reset() {
    has_previous_ = false;
    for (auto& shown : previous_) {
        shown.levels.clear();
        shown.whole = false;
    }
    moves_.clear();
    net_.clear();
}

bool BookFlow::expire(Clock::time_point now) {
    bool ended = false;
    while (!moves_.empty() && now - moves_.front().at >= venue_memory) {
        Move& old = moves_.front();
        auto it = net_.find(old.where);
        if (it != net_.end()) {
            it->second = saturating_sub(it->second, old.delta);
            if (it->second == 0) {
                net_.erase(it);
            }
        } else {
            net_.emplace(std::move(old.where), saturating_sub(0, old.delta));
        }
        moves_.pop_front();
        ended = true;
    }
    return ended;
}

void BookFlow::push_move(Clock::time_point now, std::uint8_t side, std::int64_t key, const std::string& venue,
                         std::int64_t delta) {
    if (delta == 0) {
        return;
    }
    MoveKey where{side, key, venue};
    auto [it, inserted] = net_.try_emplace(where, 0);
    it->second = saturating_add(it->second, delta);
    if (it->second == 0) {
        net_.erase(it);
    }
    moves_.push_back(Move{now, std::move(where), delta});
}

void BookFlow::diff_side(Clock::time_point now, std::uint8_t side, const Shown& before,
                         std::span<const AggregatedLevel> levels, bool whole, std::vector<LevelFlow>& out) {
    const std::span<const AggregatedLevel> old(before.levels);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < levels.size() || j < old.size()) {
        const bool take_new =
            j == old.size() || (i < levels.size() && better(side, key_of(levels[i]), key_of(old[j])));
        const bool take_old =
            !take_new && (i == levels.size() || better(side, key_of(old[j]), key_of(levels[i])));
        if (take_new) {
            // Not shown before: new if the last refresh covered its price, else unknown.
            const std::int64_t key = key_of(levels[i]);
            if (in_shown_range(side, old, before.whole, key)) {
                out[i].change = levels[i].total_size;
                sum_by_venue(levels[i], venues_scratch_);
                for (const auto& [venue, size] : venues_scratch_) {
                    push_move(now, side, key, venue, size);
                }
            }
            ++i;
        } else if (take_old) {
            // Gone from a range still shown: every venue of it pulled.
            const std::int64_t key = key_of(old[j]);
            if (in_shown_range(side, levels, whole, key)) {
                sum_by_venue(old[j], venues_scratch_);
                for (const auto& [venue, size] : venues_scratch_) {
                    push_move(now, side, key, venue, saturating_sub(0, size));
                }
            }
            ++j;
        } else {
            const AggregatedLevel& now_level = levels[i];
            const AggregatedLevel& then = old[j];
            out[i].change = saturating_sub(now_level.total_size, then.total_size);
            if (now_level.exchanges != then.exchanges) {
                const std::int64_t key = key_of(now_level);
                sum_by_venue(then, before_scratch_);
                sum_by_venue(now_level, venues_scratch_);
                const auto size_in = [](const auto& venues, const std::string& venue) -> std::optional<std::int64_t> {
                    for (const auto& [name, size] : venues) {
                        if (name == venue) return size;
                    }
                    return std::nullopt;
                };
                for (const auto& [venue, size] : venues_scratch_) {
                    push_move(now, side, key, venue, saturating_sub(size, size_in(before_scratch_, venue).value_or(0)));
                }
                for (const auto& [venue, size] : before_scratch_) {
                    if (!size_in(venues_scratch_, venue)) {
                        push_move(now, side, key, venue, saturating_sub(0, size));
                    }
                }
            }
            ++i;
            ++j;
        }
    }
}

std::optional<double> BookFlow::large_size(std::span<const AggregatedLevel> bids,
                                           std::span<const AggregatedLevel> asks) {
    totals_scratch_.clear();
    for (const auto& level : bids) totals_scratch_.push_back(level.total_size);
    for (const auto& level : asks) totals_scratch_.push_back(level.total_size);
    if (totals_scratch_.empty()) {
        return std::nullopt;
    }
    const std::size_t n = totals_scratch_.size();
    const auto mid = totals_scratch_.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(totals_scratch_.begin(), mid, totals_scratch_.end());
    double median = static_cast<double>(*mid);
    if (n % 2 == 0) {
        // The lower middle is the largest of the half below `mid`.
        const double lower = static_cast<double>(*std::max_element(totals_scratch_.begin(), mid));
        median = (lower + median) / 2.0;
    }
    if (!(median > 0.0)) {
        return std::nullopt;
    }
    return median * large_factor_;
}

void BookFlow::fill_side(std::uint8_t side, std::span<const AggregatedLevel> levels, const TradeFlow& trades,
                         std::vector<LevelFlow>& out) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const AggregatedLevel& level = levels[i];
        LevelFlow& flow = out[i];
        const std::int64_t key = key_of(level);
        flow.price = level.price;
        const Traded traded = trades.at(key);
        flow.bought = traded.bought;
        flow.sold = traded.sold;
        flow.large = large_size_ && static_cast<double>(level.total_size) >= *large_size_;
        flow.venues.clear();

        // This level's moves: one range of the ordered map.
        const auto first = net_.lower_bound(MoveKey{side, key, {}});
        auto last = first;
        while (last != net_.end() && last->first.side == side && last->first.key == key) {
            ++last;
        }
        const auto net_of = [&](const std::string& venue) -> std::int64_t {
            for (auto it = first; it != last; ++it) {
                if (it->first.venue == venue) return it->second;
            }
            return 0;
        };

        sum_by_venue(level, venues_scratch_);
        for (const auto& [venue, size] : venues_scratch_) {
            const std::int64_t change = first == last ? 0 : net_of(venue);
            const bool large = large_size_ && static_cast<double>(size) >= *large_size_;
            if (change != 0 || large) {
                flow.venues.push_back(VenueFlow{venue, size, change, large});
            }
        }
        for (auto it = first; it != last; ++it) {
            const bool present = std::any_of(venues_scratch_.begin(), venues_scratch_.end(),
                                             [&](const auto& v) { return v.first == it->first.venue; });
            if (it->second < 0 && !present) {
                flow.venues.push_back(VenueFlow{it->first.venue, 0, it->second, false});
            }
        }
    }
}

void BookFlow::refresh(Clock::time_point now, std::span<const AggregatedLevel> bids,
                       std::span<const AggregatedLevel> asks, std::size_t depth, const TradeFlow& trades,
                       FlowView& out) {
    expire(now);
    out.bids.resize(bids.size());
    out.asks.resize(asks.size());
    for (auto& level : out.bids) level.change.reset();
    for (auto& level : out.asks) level.change.reset();

    const bool bids_whole = bids.size() < depth;
    const bool asks_whole = asks.size() < depth;
    if (has_previous_) {
        diff_side(now, bid_side, previous_[bid_side], bids, bids_whole, out.bids);
        diff_side(now, ask_side, previous_[ask_side], asks, asks_whole, out.asks);
    }
    large_size_ = large_size(bids, asks);
    out.large_size = large_size_;
    fill_side(bid_side, bids, trades, out.bids);
    fill_side(ask_side, asks, trades, out.asks);

    previous_[bid_side].levels.assign(bids.begin(), bids.end());
    previous_[bid_side].whole = bids_whole;
    previous_[ask_side].levels.assign(asks.begin(), asks.end());
    previous_[ask_side].whole = asks_whole;
    has_previous_ = true;
}

void BookFlow::view(Clock::time_point now, const TradeFlow& trades, FlowView& out) {
    expire(now);
    const std::span<const AggregatedLevel> bids(previous_[bid_side].levels);
    const std::span<const AggregatedLevel> asks(previous_[ask_side].levels);
    out.bids.resize(bids.size());
    out.asks.resize(asks.size());
    for (auto& level : out.bids) level.change = has_previous_ ? std::optional<std::int64_t>(0) : std::nullopt;
    for (auto& level : out.asks) level.change = has_previous_ ? std::optional<std::int64_t>(0) : std::nullopt;
    large_size_ = large_size(bids, asks);
    out.large_size = large_size_;
    fill_side(bid_side, bids, trades, out.bids);
    fill_side(ask_side, asks, trades, out.asks);
}

}  // namespace varnholt::flow

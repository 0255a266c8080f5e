/*
 * Works out what to show beside each book level: what traded there lately and how its displayed
 * size moved. TradeFlow gets a side for each trade from TradeClassifier and keeps totals per price
 * over a sliding window. BookFlow::refresh compares the new levels with those saved last time,
 * records venue moves that later expire, and fills a FlowView, reading the traded amounts from
 * TradeFlow; view refills it from the saved levels without comparing. Prices are matched by
 * integer key, and times passed in must not run backwards.
 */
#include "varnholt/flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "varnholt/saturating.hpp"

namespace varnholt::flow {

namespace {

constexpr std::uint8_t bid_side = 0;
constexpr std::uint8_t ask_side = 1;

// Only subtracting a negative can overflow upwards, so the sign of b picks the limit: the highest
// value minus -1 stays at the highest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Levels from the book's aggregation always have a key (NaN prices are never shown).
std::int64_t key_of(const AggregatedLevel& level) { return price_key(level.price).value_or(0); }

// Venue codes are a few bytes: compared inline, not through a library call per pair.
bool same_venue(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool same_rows(const AggregatedLevel& a, const AggregatedLevel& b) noexcept {
    if (a.exchanges.size() != b.exchanges.size()) return false;
    for (std::size_t k = 0; k < a.exchanges.size(); ++k) {
        if (a.exchanges[k].second != b.exchanges[k].second || !same_venue(a.exchanges[k].first, b.exchanges[k].first)) {
            return false;
        }
    }
    return true;
}

// Best first: bids from the highest price, asks from the lowest.
bool better(std::uint8_t side, std::int64_t a, std::int64_t b) { return side == bid_side ? a > b : a < b; }

}  // namespace

// --- TradeClassifier ----------------------------------------------------------

Aggressor TradeClassifier::classify(double price, std::optional<double> best_bid, std::optional<double> best_ask) {
    const auto key = price_key(price);
    if (!key) {
        return Aggressor::none;
    }
    // An unchanged price keeps the direction of the last change: after 10.00 and 10.01, a second
    // 10.01 still counts as a buy. This state advances even when the quote decides the result
    // below.
    Aggressor by_tick = last_move_;
    if (last_key_ && *key != *last_key_) {
        by_tick = *key > *last_key_ ? Aggressor::buy : Aggressor::sell;
        last_move_ = by_tick;
    }
    last_key_ = *key;

    const auto bid = best_bid ? price_key(*best_bid) : std::nullopt;
    const auto ask = best_ask ? price_key(*best_ask) : std::nullopt;
    // With 10.00 bid and 10.02 asked, a trade at 10.02 or above is a buy and one at 10.00 or below
    // a sell. A trade at 10.01, or at the price of a locked book, falls back to the tick
    // direction.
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
    // The trade is classified before its size is checked, so one without a positive size still
    // moves the tick state but adds nothing to the totals.
    if (side == Aggressor::none || size <= 0) {
        return side;
    }
    const std::int64_t key = *price_key(price);
    // Trades of a sweep or a burst come close together at a few prices: they
    // join an entry of the last resolution step instead of adding one each.
    Entry* joined = nullptr;
    // Entries are in time order, so the search runs from the newest and stops at the first that is
    // too old. A joined entry keeps its own time, so the added size leaves the window with it,
    // slightly early.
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
            // Erasing emptied prices keeps the map from growing with every price ever traded; at()
            // returns the same Traded{} for a missing key.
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
    // Without a previous book the next refresh leaves every change unset instead of reporting the
    // whole book as new. The moves and their net sums must go together, because expire() takes
    // each old move back out of the sums.
    has_previous_ = false;
    for (auto& shown : previous_) {
        shown.levels.clear();
        shown.keys.clear();
        shown.whole = false;
    }
    moves_.clear();
    net_[bid_side].clear();
    net_[ask_side].clear();
}

void BookFlow::add_net(std::uint8_t side, std::int64_t key, const std::string& venue, std::int64_t delta) {
    // Each sum covers the moves still in moves_. After +300 and -300 the venue nets to zero and is
    // removed; when the +300 expires, it returns at -300 until the second move expires too. A
    // venue not yet listed is stored without a zero check, so push_move drops zero deltas first.
    auto& venues = net_[side][key];
    auto it = std::find_if(venues.begin(), venues.end(), [&](const VenueNet& v) { return same_venue(v.venue, venue); });
    if (it == venues.end()) {
        venues.push_back(VenueNet{venue, delta});
        return;
    }
    it->net = saturating_add(it->net, delta);
    if (it->net == 0) {
        venues.erase(it);
        if (venues.empty()) {
            net_[side].erase(key);
        }
    }
}

bool BookFlow::expire(Clock::time_point now) {
    bool ended = false;
    while (!moves_.empty() && now - moves_.front().at >= venue_memory) {
        const Move& old = moves_.front();
        add_net(old.side, old.key, old.venue, saturating_sub(0, old.delta));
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
    add_net(side, key, venue, delta);
    moves_.push_back(Move{now, side, key, venue, delta});
}

namespace {

// The sizes of one venue's rows at a level, summed (a venue rarely has more
// than one row at a price), and whether `k` is the first of its rows.
std::int64_t venue_size(const AggregatedLevel& level, const std::string& venue) {
    std::int64_t sum = 0;
    for (const auto& [name, size] : level.exchanges) {
        if (same_venue(name, venue)) sum = saturating_add(sum, size);
    }
    return sum;
}

bool first_row_of_venue(const AggregatedLevel& level, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
        if (same_venue(level.exchanges[j].first, level.exchanges[k].first)) return false;
    }
    return true;
}

bool has_venue(const AggregatedLevel& level, const std::string& venue) {
    return std::any_of(level.exchanges.begin(), level.exchanges.end(), [&](const auto& e) { return same_venue(e.first, venue); });
}

void keys_of(std::span<const AggregatedLevel> levels, std::vector<std::int64_t>& out) {
    out.clear();
    for (const auto& level : levels) out.push_back(key_of(level));
}

}  // namespace

void BookFlow::diff_venues(Clock::time_point now, std::uint8_t side, std::int64_t key, const AggregatedLevel& then,
                           const AggregatedLevel& now_level) {
    // The first pass covers venues present now, where one missing from `then` counts from zero;
    // the second covers venues that left. From A 300, B 200 to A 500, C 100 this records A +200, C
    // +100 and B -200.
    for (std::size_t k = 0; k < now_level.exchanges.size(); ++k) {
        if (first_row_of_venue(now_level, k)) {
            const std::string& venue = now_level.exchanges[k].first;
            push_move(now, side, key, venue, saturating_sub(venue_size(now_level, venue), venue_size(then, venue)));
        }
    }
    for (std::size_t k = 0; k < then.exchanges.size(); ++k) {
        const std::string& venue = then.exchanges[k].first;
        if (first_row_of_venue(then, k) && !has_venue(now_level, venue)) {
            push_move(now, side, key, venue, saturating_sub(0, venue_size(then, venue)));
        }
    }
}

void BookFlow::diff_side(Clock::time_point now, std::uint8_t side, const Shown& before,
                         std::span<const AggregatedLevel> levels, std::span<const std::int64_t> keys, bool whole,
                         std::vector<LevelFlow>& out) {
    // Merges two lists sorted best first. Say a depth of two showed bids 10.02 and 10.01 and now
    // shows 10.03 and 10.02. The old view would have shown 10.03, so its full size is the change.
    // The new view ends at 10.02, so 10.01 may merely have slid out of sight and is not recorded
    // as pulled.
    const std::span<const AggregatedLevel> old(before.levels);
    const std::span<const std::int64_t> old_keys(before.keys);
    // Whether a refresh that showed `shown` (keys best first) would have shown a level at `key`.
    const auto in_range = [side](std::span<const std::int64_t> shown, bool shown_whole, std::int64_t key) {
        return shown_whole || (!shown.empty() && !better(side, shown.back(), key));
    };
    static const AggregatedLevel empty_level;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < levels.size() || j < old.size()) {
        // If neither key is better, the prices are equal and the last branch advances both lists.
        // Unsorted input would make one price look both pulled and new.
        const bool take_new = j == old.size() || (i < levels.size() && better(side, keys[i], old_keys[j]));
        const bool take_old = !take_new && (i == levels.size() || better(side, old_keys[j], keys[i]));
        if (take_new) {
            // Not shown before: new if the last refresh covered its price, else unknown.
            if (in_range(old_keys, before.whole, keys[i])) {
                out[i].change = levels[i].total_size;
                diff_venues(now, side, keys[i], empty_level, levels[i]);
            }
            ++i;
        } else if (take_old) {
            // Gone from a range still shown: every venue of it pulled.
            if (in_range(keys, whole, old_keys[j])) {
                diff_venues(now, side, old_keys[j], old[j], empty_level);
            }
            ++j;
        } else {
            out[i].change = saturating_sub(levels[i].total_size, old[j].total_size);
            // Skips the venue comparison for unchanged levels. Rows that only changed order do get
            // compared, but their deltas are zero and push_move drops them.
            if (!same_rows(levels[i], old[j])) {
                diff_venues(now, side, keys[i], old[j], levels[i]);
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
    // Sizes 100, 200, 300 and 1000 put `mid` at 300; the largest below it is 200, so the median is
    // 250, and a factor of 4 would make 1000 the threshold.
    const auto mid = totals_scratch_.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(totals_scratch_.begin(), mid, totals_scratch_.end());
    double median = static_cast<double>(*mid);
    if (n % 2 == 0) {
        // The lower middle is the largest of the half below `mid`.
        const double lower = static_cast<double>(*std::max_element(totals_scratch_.begin(), mid));
        median = (lower + median) / 2.0;
    }
    // A zero median would give a zero threshold and mark every level large; with no threshold,
    // none is.
    if (!(median > 0.0)) {
        return std::nullopt;
    }
    return median * large_factor_;
}

void BookFlow::fill_side(std::uint8_t side, std::span<const AggregatedLevel> levels, std::span<const std::int64_t> keys,
                         const TradeFlow& trades, std::vector<LevelFlow>& out) const {
    const auto is_large = [this](std::int64_t size) {
        return large_size_ && static_cast<double>(size) >= *large_size_;
    };
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const AggregatedLevel& level = levels[i];
        LevelFlow& flow = out[i];
        flow.price = level.price;
        // This only reads the totals, so old trades stay counted until the caller runs
        // TradeFlow::expire. The change field is not touched here: refresh and view set it
        // beforehand.
        const Traded traded = trades.at(keys[i]);
        flow.bought = traded.bought;
        flow.sold = traded.sold;
        flow.large = is_large(level.total_size);
        flow.venues.clear();

        const auto found = net_[side].find(keys[i]);
        const std::vector<VenueNet>* moved = found == net_[side].end() ? nullptr : &found->second;
        if (moved == nullptr && !flow.large) {
            // No venue moved here; a venue row is large only in a large level.
            continue;
        }
        for (std::size_t k = 0; k < level.exchanges.size(); ++k) {
            if (!first_row_of_venue(level, k)) continue;
            const std::string& venue = level.exchanges[k].first;
            // The last row needs no summing: an earlier row of the same venue would have made the
            // check above skip it.
            const std::int64_t size =
                k + 1 < level.exchanges.size() ? venue_size(level, venue) : level.exchanges[k].second;
            std::int64_t change = 0;
            if (moved != nullptr) {
                for (const auto& v : *moved) {
                    if (same_venue(v.venue, venue)) change = v.net;
                }
            }
            const bool large = is_large(size);
            if (change != 0 || large) {
                flow.venues.push_back(VenueFlow{venue, size, change, large});
            }
        }
        if (moved != nullptr) {
            for (const auto& v : *moved) {
                // The loop above sees only venues still at the level, so those that pulled out are
                // added here with size 0.
                if (v.net < 0 && !has_venue(level, v.venue)) {
                    flow.venues.push_back(VenueFlow{v.venue, 0, v.net, false});
                }
            }
        }
    }
}

void BookFlow::refresh(Clock::time_point now, std::span<const AggregatedLevel> bids,
                       std::span<const AggregatedLevel> asks, std::size_t depth, const TradeFlow& trades,
                       FlowView& out) {
    expire(now);
    keys_of(bids, keys_[bid_side]);
    keys_of(asks, keys_[ask_side]);
    out.bids.resize(bids.size());
    out.asks.resize(asks.size());
    // The caller's view may hold old values, and diff_side sets a change only where it can tell
    // one; unset means unknown.
    for (auto& level : out.bids) level.change.reset();
    for (auto& level : out.asks) level.change.reset();

    // Seven levels at a depth of ten are the whole side; ten may hide more behind them.
    const bool bids_whole = bids.size() < depth;
    const bool asks_whole = asks.size() < depth;
    if (has_previous_) {
        diff_side(now, bid_side, previous_[bid_side], bids, keys_[bid_side], bids_whole, out.bids);
        diff_side(now, ask_side, previous_[ask_side], asks, keys_[ask_side], asks_whole, out.asks);
    }
    // The order matters: fill_side needs the net sums from the diffs and this threshold, and the
    // saved book may be replaced only after the diffs have read it.
    large_size_ = large_size(bids, asks);
    out.large_size = large_size_;
    fill_side(bid_side, bids, keys_[bid_side], trades, out.bids);
    fill_side(ask_side, asks, keys_[ask_side], trades, out.asks);

    previous_[bid_side].levels.assign(bids.begin(), bids.end());
    // The swap saves the new keys and leaves the old buffer for keys_of to clear and reuse.
    previous_[bid_side].keys.swap(keys_[bid_side]);
    previous_[bid_side].whole = bids_whole;
    previous_[ask_side].levels.assign(asks.begin(), asks.end());
    previous_[ask_side].keys.swap(keys_[ask_side]);
    previous_[ask_side].whole = asks_whole;
    has_previous_ = true;
}

void BookFlow::view(Clock::time_point now, const TradeFlow& trades, FlowView& out) {
    expire(now);
    const Shown& bids = previous_[bid_side];
    const Shown& asks = previous_[ask_side];
    out.bids.resize(bids.levels.size());
    out.asks.resize(asks.levels.size());
    // The book is the saved one, so its change is zero, or unknown before the first refresh. The
    // saved levels stay as they are, so the next refresh still compares against them.
    for (auto& level : out.bids) level.change = has_previous_ ? std::optional<std::int64_t>(0) : std::nullopt;
    for (auto& level : out.asks) level.change = has_previous_ ? std::optional<std::int64_t>(0) : std::nullopt;
    large_size_ = large_size(bids.levels, asks.levels);
    out.large_size = large_size_;
    fill_side(bid_side, bids.levels, bids.keys, trades, out.bids);
    fill_side(ask_side, asks.levels, asks.keys, trades, out.asks);
}

}  // namespace varnholt::flow

#include "varnholt_gui/session_map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "varnholt/map/price_rows.hpp"
#include "varnholt/saturating.hpp"

namespace varnholt::gui {

namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;
// Times beyond this many ms since the epoch have no ns count (year 2262).
constexpr std::int64_t max_time_ms = std::numeric_limits<std::int64_t>::max() / ns_per_ms;

std::optional<double> row_price_or_none(std::int32_t row) {
    if (row == map::no_row) {
        return std::nullopt;
    }
    return map::row_price(row);
}

// 0.01 from a mid of $1 up, 0.0001 below; without a best price the step of the column before.
double price_step(const std::optional<double>& bid, const std::optional<double>& ask, double before) {
    std::optional<double> mid;
    if (bid && ask) {
        mid = (*bid + *ask) / 2.0;
    } else if (bid) {
        mid = bid;
    } else if (ask) {
        mid = ask;
    }
    if (!mid) {
        return before;
    }
    return *mid >= 1.0 ? 0.01 : 0.0001;
}

// Both sides in one list by price, lowest first; a price on both sides (a
// locked or crossed book) is one level with the sizes summed.
void merge_levels(std::span<const map::Level> bids, std::span<const map::Level> asks,
                  std::vector<std::pair<double, std::int64_t>>& out) {
    out.clear();
    out.reserve(bids.size() + asks.size());
    auto bid = bids.rbegin();  // bids come best (highest) first
    auto ask = asks.begin();
    while (bid != bids.rend() || ask != asks.end()) {
        std::int32_t row = 0;
        std::int64_t size = 0;
        if (ask == asks.end() || (bid != bids.rend() && bid->row < ask->row)) {
            row = bid->row;
            size = (bid++)->size;
        } else if (bid == bids.rend() || ask->row < bid->row) {
            row = ask->row;
            size = (ask++)->size;
        } else {
            row = bid->row;
            size = std::int64_t{(bid++)->size} + (ask++)->size;
        }
        out.emplace_back(map::row_price(row), size);
    }
}

// A column of the history as the page reads it, ending at `t_ms` and `ms` long.
MapColumnPayload payload_of(const map::Column& column, std::int64_t t_ms, std::int64_t ms, double& step) {
    MapColumnPayload p;
    p.t = t_ms;
    p.ms = ms;
    p.gap = column.gap != map::Gap::none;
    p.halted = column.halted;
    if (!p.gap) {
        p.bid = row_price_or_none(column.best_bid);
        p.ask = row_price_or_none(column.best_ask);
        merge_levels(column.bids, column.asks, p.levels);
        p.trades.reserve(column.trades.size());
        for (const map::Traded& t : column.trades) {
            p.trades.push_back({map::row_price(t.row), t.bought, t.sold, t.unknown});
        }
    }
    step = price_step(p.bid, p.ask, step);
    p.step = step;
    if (column.band_down != map::no_row && column.band_up != map::no_row) {
        p.luld = std::pair(map::row_price(column.band_down), map::row_price(column.band_up));
    }
    return p;
}

// The end of the multiple of `unit` (from the epoch) that a column ending at `end_ns` falls in.
std::int64_t bucket_end(std::int64_t end_ns, std::int64_t unit) {
    const std::int64_t q = end_ns / unit;
    return (end_ns % unit > 0 ? q + 1 : q) * unit;
}

map::History::Options history_options(std::chrono::minutes window) {
    map::History::Options options;
    options.window = window;
    options.refresh = std::chrono::milliseconds(map_column_ms);
    return options;
}

}  // namespace

SessionMap::SessionMap(std::chrono::minutes window)
    : options_(history_options(window)), history_(options_) {}

void SessionMap::forget() {
    history_ = map::History(options_);
    classifier_ = flow::TradeClassifier();
    pending_.clear();
    pending_.shrink_to_fit();
    step_ = 0.01;
}

void SessionMap::set_enabled(bool on) {
    std::lock_guard lock(mutex_);
    forget();
    enabled_.store(on);
}

void SessionMap::start_session() {
    std::lock_guard lock(mutex_);
    forget();
    band_.reset();
}

void SessionMap::set_band(std::optional<std::pair<double, double>> band) {
    if (band && !(std::isfinite(band->first) && std::isfinite(band->second) && band->first > 0.0 &&
                  band->first <= band->second)) {
        band.reset();
    }
    std::lock_guard lock(mutex_);
    band_ = band;
}

void SessionMap::add_trades(const std::vector<ibkr::TradeMessage>& batch, std::optional<double> best_bid,
                            std::optional<double> best_ask) {
    std::lock_guard lock(mutex_);
    if (!enabled_.load()) {
        return;
    }
    for (const auto& message : batch) {
        const auto* trade = std::get_if<TradeUpdate>(&message);
        if (trade == nullptr) {
            continue;
        }
        const flow::Aggressor side = classifier_.classify(trade->price, best_bid, best_ask);
        if (trade->size <= 0 || !std::isfinite(trade->price)) {
            continue;
        }
        // A column's trades fall on a few prices: summed as they come, so a
        // column that never comes (a stalled tick) holds no more than those.
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingTrade& p) {
            return p.price == trade->price && p.side == side;
        });
        if (it == pending_.end()) {
            pending_.push_back({trade->price, trade->size, side});
        } else {
            it->size = saturating_add(it->size, trade->size);
        }
    }
}

std::optional<MapColumnPayload> SessionMap::add_column(std::chrono::system_clock::time_point at, const L2Book& book,
                                                       const Refresh& refresh) {
    const std::int64_t t_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    if (t_ms <= 0 || t_ms > max_time_ms) {
        return std::nullopt;
    }
    const std::int64_t t_ns = t_ms * ns_per_ms;
    std::lock_guard lock(mutex_);
    if (!enabled_.load()) {
        return std::nullopt;
    }
    if (const auto newest = history_.newest(); newest && t_ns <= newest->end_ns) {
        return std::nullopt;  // the trades wait for the next column
    }
    map::Marks marks;
    marks.band = band_;
    marks.halted = refresh.halted;
    if (refresh.gap == map::Gap::none && !refresh.halted) {
        for (const PendingTrade& t : pending_) {
            history_.add_trade(t.price, t.size, t.side);
        }
        history_.add_book(t_ns, book, marks);
    } else {
        // No book: no trade is drawn on it either.
        history_.add_gap(t_ns, refresh.halted ? map::Gap::halted : refresh.gap, marks);
    }
    pending_.clear();
    const auto column = history_.newest();
    if (!column) {
        return std::nullopt;
    }
    return payload_of(*column, t_ms, map_column_ms, step_);
}

MapHistoryPayload SessionMap::history(std::int64_t to_ms, std::int64_t count, std::int64_t column_ms) const {
    MapHistoryPayload out;
    out.column_ms = column_ms;
    const std::int64_t unit_ns = column_ms * ns_per_ms;
    const std::int64_t to_ns = std::clamp<std::int64_t>(to_ms, 0, max_time_ms) * ns_per_ms;
    const std::int64_t from_ns = to_ns - count * unit_ns;  // count and unit are bounded: no overflow
    const std::int64_t coarse_ns = std::chrono::nanoseconds(options_.coarse_step).count();

    // The view holds its own copy: it is written out after the lock, so the
    // depth task's next column does not wait for a long answer.
    map::View view;
    std::optional<std::int64_t> coarse_end;
    double step = 0.01;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_.load()) {
            return out;
        }
        history_.query(from_ns, to_ns, unit_ns, view);
        coarse_end = history_.coarse_end_ns();
        step = step_;
    }
    // The step of the column before the first: the first with a best price.
    for (const map::Column& c : view.columns()) {
        if (c.best_bid != map::no_row || c.best_ask != map::no_row) {
            step = price_step(row_price_or_none(c.best_bid), row_price_or_none(c.best_ask), step);
            break;
        }
    }
    out.columns.reserve(view.columns().size());
    for (const map::Column& c : view.columns()) {
        // Where the history holds only seconds, a column is a second whatever was asked.
        const std::int64_t column_unit =
            coarse_end && c.end_ns <= *coarse_end && unit_ns < coarse_ns ? coarse_ns : unit_ns;
        const std::int64_t end_ns = bucket_end(c.end_ns, column_unit);
        if (end_ns > to_ns) {
            break;  // reaches past `to`: not the columns asked for
        }
        out.columns.push_back(payload_of(c, end_ns / ns_per_ms, column_unit / ns_per_ms, step));
    }
    if (out.columns.size() > static_cast<std::size_t>(count)) {
        out.columns.erase(out.columns.begin(), out.columns.end() - count);
    }
    return out;
}

std::size_t SessionMap::columns() const {
    std::lock_guard lock(mutex_);
    return history_.columns();
}

}  // namespace varnholt::gui

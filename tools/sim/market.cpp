/*
 * Simulates a small stock market: an order book for each symbol and trades priced at its touch.
 * The first use of a symbol builds both sides of its book; after that step() makes one random
 * insert, delete or update and returns it as the change to publish, while trade() adds to running
 * totals. Side 0 holds asks and side 1 bids, with the best price in row 0. Random draws come from
 * one shared generator, so a seed repeats a run only if the calls also come in the same order,
 * across symbols too.
 */
#include "varnholt/sim/market.hpp"

#include <algorithm>
#include <cmath>

namespace varnholt::sim {

namespace {

constexpr double tick = 0.01;
// Whole cents divided by 100 give the double nearest each price, whose shortest
// text is the cents as TWS writes them ("187.52"); cents times 0.01 often do not
// ("187.51999999999998").
constexpr double ticks_per_dollar = 100.0;
// Both sides start within these bounds, and step() keeps them there: it must insert below the
// lower one and cannot insert at the upper one.
constexpr std::size_t min_rows = 20;
constexpr std::size_t max_rows = 50;

}  // namespace

Market::Market(uint64_t seed, std::optional<Wall> wall) : rng_(seed), wall_(wall) {}

const std::vector<SymbolInfo>& Market::symbols() {
    static const std::vector<SymbolInfo> list = {
        {"AAPL", "APPLE INC", "Technology", "Computers", "Computers", "NASDAQ", "COMMON", 265598, 187.50},
        {"MSFT", "MICROSOFT CORP", "Technology", "Software", "Applications Software", "NASDAQ", "COMMON", 272093, 415.20},
        {"NVDA", "NVIDIA CORP", "Technology", "Semiconductors", "Electronic Compo-Semicon", "NASDAQ", "COMMON", 4815747,
         121.80},
        {"TSLA", "TESLA INC", "Consumer, Cyclical", "Auto Manufacturers", "Auto-Cars/Light Trucks", "NASDAQ", "COMMON",
         76792991, 248.10},
        {"SPY", "SPDR S&P 500 ETF TRUST", "Funds", "Equity Fund", "Growth&Income-Large Cap", "ARCA", "ETF", 756733,
         560.40},
        {"ABAT", "AMERICAN BATTERY TECHNOLOGY", "Basic Materials", "Mining", "Metal-Diversified", "NASDAQ", "COMMON",
         612341234, 1.23},
    };
    return list;
}

// Matches the exact text and gives nullptr for an unknown symbol. The pointer refers to the static
// list, so it stays valid between calls.
const SymbolInfo* Market::find(std::string_view symbol) {
    for (const auto& s : symbols()) {
        if (s.symbol == symbol) return &s;
    }
    return nullptr;
}

const std::vector<std::string>& Market::venues() {
    static const std::vector<std::string> list = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "BYX", "DRCTEDGE", "NYSE"};
    return list;
}

ibkr::ContractDetails Market::details(const SymbolInfo& s) {
    ibkr::ContractDetails d;
    d.symbol = s.symbol;
    d.sec_type = "STK";
    d.exchange = "SMART";
    d.currency = "USD";
    d.local_symbol = s.symbol;
    d.market_name = "NMS";
    d.trading_class = "NMS";
    d.con_id = s.con_id;
    d.min_tick = 0.01;
    d.order_types = "ACTIVETIM,AD,ALERT,ALLOC,LMT,MKT,STP,TRAIL";
    d.valid_exchanges = "SMART,AMEX,NYSE,ARCA,BATS,EDGX,IEX,MEMX,NASDAQ";
    d.price_magnifier = 1;
    d.long_name = s.long_name;
    d.primary_exchange = s.primary_exchange;
    d.industry = s.industry;
    d.category = s.category;
    d.subcategory = s.subcategory;
    d.time_zone_id = "US/Eastern";
    d.trading_hours = "20260105:0400-20260105:2000;20260106:0400-20260106:2000";
    d.liquid_hours = "20260105:0930-20260105:1600;20260106:0930-20260106:1600";
    // Built from the contract id so that each symbol gets its own value: 265598 gives
    // "US0000265598".
    d.sec_ids = {{"ISIN", "US0000" + std::to_string(s.con_id)}};
    d.agg_group = 1;
    d.market_rule_ids = "26,26,26,26,26,26,26,26,26";
    d.stock_type = s.stock_type;
    d.min_size = 1;
    d.size_increment = 1;
    d.suggested_size_increment = 100;
    return d;
}

// 187.514 becomes 18751.4 cents, rounds to 18751 and returns 187.51. The floor of one tick keeps a
// falling bid from reaching zero or going negative.
double Market::round_tick(double price) const {
    return std::max(tick, std::round(price * ticks_per_dollar) / ticks_per_dollar);
}

double Market::random_size() {
    std::uniform_int_distribution<int> lots(1, 20);
    return lots(rng_) * 100.0;
}

const std::string& Market::random_venue() {
    std::uniform_int_distribution<std::size_t> pick(0, venues().size() - 1);
    return venues()[pick(rng_)];
}

// Builds the symbol's state on first use, which draws from rng_. Even a plain read through book()
// or wall() can therefore shift the random sequence. A symbol outside the list starts around 10.0.
Market::State& Market::state(const std::string& symbol) {
    auto it = states_.find(symbol);
    if (it != states_.end()) return it->second;
    State st;
    const SymbolInfo* info = find(symbol);
    const double mid = info ? info->base_price : 10.0;
    std::uniform_int_distribution<std::size_t> rows(min_rows, max_rows);
    std::uniform_int_distribution<int> per_level(1, 3);
    // With a mid of 187.50 the asks start at 187.51 and climb, and the bids start at 187.49 and
    // fall. A price level holds one to three rows, so a row's position is not its distance in
    // ticks from the touch.
    for (int side = 0; side < 2; ++side) {
        const std::size_t n = rows(rng_);
        double price = side == 0 ? round_tick(mid + tick) : round_tick(mid - tick);
        while (st.sides[side].size() < n) {
            const int venues_here = per_level(rng_);
            for (int v = 0; v < venues_here && st.sides[side].size() < n; ++v) {
                // Braces evaluate from left to right, so the venue is drawn before the size.
                // Changing that order changes the book a seed gives.
                st.sides[side].push_back({random_venue(), price, random_size()});
            }
            price = side == 0 ? round_tick(price + tick) : round_tick(price - tick);
        }
    }
    if (wall_) {
        // The wall is kept apart from the ordinary rows, so step() never moves or deletes it. Its
        // side depends on the symbol: at 200.00 it is an ask for a mid of 187.50 and a bid for one
        // of 415.20. A price equal to the mid counts as an ask.
        st.wall = std::pair(wall_->price < mid ? 1 : 0, BookRow{venues().front(), wall_->price, wall_->size});
    }
    // Starting totals at the mid price make the first vwap lie close to it and keep the divisor in
    // trade() above zero.
    st.total_volume = 1'000'000;
    st.notional = mid * st.total_volume;
    return states_.emplace(symbol, std::move(st)).first->second;
}

const std::vector<BookRow>& Market::book(const std::string& symbol, int32_t side) {
    return state(symbol).sides[side == 0 ? 0 : 1];
}

DepthChange Market::step(const std::string& symbol) {
    State& st = state(symbol);
    std::uniform_int_distribution<int> pick_side(0, 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    DepthChange c;
    c.side = pick_side(rng_);
    auto& rows = st.sides[c.side];
    auto& other = st.sides[1 - c.side];
    const double better = c.side == 0 ? -tick : tick;  // toward the spread
    const double r = u(rng_);
    // About 20% inserts, 20% deletes and 60% size updates. A full side turns the insert share into
    // deletes, and a side at its minimum turns the delete share into updates.
    if ((r < 0.2 && rows.size() < max_rows) || rows.size() < min_rows) {
        // Insert: mostly at or near the top, sometimes improving the touch.
        std::uniform_int_distribution<std::size_t> pos(0, std::min<std::size_t>(rows.size(), 8));
        const std::size_t p = pos(rng_);
        double price = 0;
        if (rows.empty()) {
            price = other.empty() ? 10.0 : round_tick(other.front().price - better);
        } else if (p == 0) {
            price = rows.front().price;
            const double improved = round_tick(price + better);
            const auto reaches = [&](double other_price) {
                return c.side == 0 ? improved <= other_price : improved >= other_price;
            };
            // The wall is not in the rows, so it needs its own test. With the best bid at 187.49
            // and the best ask at 187.50, an improved bid of 187.50 would reach the ask, so the
            // new row joins 187.49 instead.
            const bool crosses = (!other.empty() && reaches(other.front().price)) ||
                                 (st.wall && st.wall->first != c.side && reaches(st.wall->second.price));
            if (u(rng_) < 0.5 && !crosses) price = improved;
        } else {
            // Copying the price of the row above keeps the side sorted, also when p equals the row
            // count and the row is appended.
            price = rows[p - 1].price;
        }
        c.operation = 0;
        c.position = static_cast<int32_t>(p);
        c.row = {random_venue(), price, random_size()};
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(p), c.row);
    } else if (r < 0.4 && rows.size() > min_rows) {
        std::uniform_int_distribution<std::size_t> pos(0, std::min<std::size_t>(rows.size() - 1, 8));
        const std::size_t p = pos(rng_);
        c.operation = 2;
        c.position = static_cast<int32_t>(p);
        // Copied before the erase, because the change still reports the row that went away.
        c.row = rows[p];
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
    } else {
        // Updates can hit the whole side, while inserts and deletes stay in positions 0 to 8. The
        // side has at least min_rows rows here, so the subtraction cannot wrap.
        std::uniform_int_distribution<std::size_t> pos(0, rows.size() - 1);
        const std::size_t p = pos(rng_);
        rows[p].size = random_size();
        c.operation = 1;
        c.position = static_cast<int32_t>(p);
        c.row = rows[p];
    }
    return c;
}

std::optional<std::pair<int32_t, BookRow>> Market::wall(const std::string& symbol) { return state(symbol).wall; }

// Prints at the best price of a random side without taking size from the book. After 1,000,000
// shares at 187.50, a trade of 500 at 187.51 moves the vwap to 187.500005.
Trade Market::trade(const std::string& symbol, int64_t now_ms) {
    State& st = state(symbol);
    std::uniform_int_distribution<int> pick_side(0, 1);
    std::uniform_int_distribution<int> shares(1, 5);
    const auto& side = st.sides[pick_side(rng_)];
    Trade t;
    t.price = side.empty() ? 10.0 : side.front().price;
    t.size = shares(rng_) * 100.0;
    t.venue = random_venue();
    t.time_ms = now_ms;
    st.total_volume += t.size;
    st.notional += t.price * t.size;
    t.total_volume = st.total_volume;
    t.vwap = std::round(st.notional / st.total_volume * 1e6) / 1e6;
    return t;
}

}  // namespace varnholt::sim

#pragma once
// The synthetic market behind varnholt-sim: a few well-known symbols, each with a
// random-walk SMART book of 20-50 rows a side spread over several venues, and
// trades at the touch with a running day volume and VWAP. Deterministic for a seed.
// Not thread-safe: each gateway connection owns one.
#include "varnholt/ibkr/items.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnholt::sim {

struct SymbolInfo {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string primary_exchange;
    std::string stock_type;
    int32_t con_id = 0;
    double base_price = 0;
};

struct BookRow {
    std::string venue;
    double price = 0;
    double size = 0;
};

// One row change, already applied to the market's book (0 insert, 1 update, 2 delete; side 0 ask, 1 bid).
struct DepthChange {
    int32_t side = 0;
    int32_t position = 0;
    int32_t operation = 0;
    BookRow row;
};

// One venue's row held at a fixed price and size in every symbol's book, never
// changed by the market: a wall that tests expect to see. It rests on the bid
// side below the symbol's price and on the ask side from it up, and the other
// side never moves through it.
struct Wall {
    double price = 0;
    double size = 0;
};

struct Trade {
    double price = 0;
    double size = 0;
    std::string venue;
    int64_t time_ms = 0;
    double total_volume = 0;
    double vwap = 0;
};

class Market {
public:
    explicit Market(uint64_t seed, std::optional<Wall> wall = std::nullopt);

    static const std::vector<SymbolInfo>& symbols();
    static const SymbolInfo* find(std::string_view symbol);
    static const std::vector<std::string>& venues();
    // What CONTRACT_DATA carries for the symbol.
    static ibkr::ContractDetails details(const SymbolInfo& info);

    // Side 0 = asks (ascending), 1 = bids (descending). Known symbols only.
    const std::vector<BookRow>& book(const std::string& symbol, int32_t side);
    // One random change of the symbol's book, applied before it is returned.
    DepthChange step(const std::string& symbol);
    Trade trade(const std::string& symbol, int64_t now_ms);
    // The held row of the symbol's book and its side (0 asks, 1 bids), when there is a wall.
    std::optional<std::pair<int32_t, BookRow>> wall(const std::string& symbol);

private:
    struct State {
        std::vector<BookRow> sides[2];
        double total_volume = 0;
        double notional = 0;
        std::optional<std::pair<int32_t, BookRow>> wall;
    };
    State& state(const std::string& symbol);
    double round_tick(double price) const;
    double random_size();
    const std::string& random_venue();

    std::mt19937_64 rng_;
    std::optional<Wall> wall_;
    std::map<std::string, State> states_;
};

}  // namespace varnholt::sim

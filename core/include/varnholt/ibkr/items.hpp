#pragma once
// What the client delivers to its users, one item per TWS message (plus the
// client's own DepthReset marker). Plain records moved through subscriptions.
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnholt::ibkr {

// Code of an ErrorItem raised by this client itself (a malformed TWS message), never sent by TWS.
inline constexpr int32_t client_decode_error_code = 0;

// False for the TWS codes that leave a request running: 317 (depth reset), the
// 2100..2199 warning band, 10090/10091 (part of the data not subscribed), 10167
// (delayed data instead), 10089 (see the forwarders: unavailable until data comes),
// and 0, the client's own mark for one malformed frame.
bool ends_stream(int32_t code);

// MARKET_DEPTH (12): a row without market maker.
struct DepthRow {
    int32_t position = 0;
    int32_t operation = 0;  // 0 insert, 1 update, 2 delete
    int32_t side = 0;       // 0 ask, 1 bid
    double price = 0;
    double size = 0;
};

// A market maker's id or an exchange's code ("NSDQ", "DRCTEDGE"): a few letters,
// held inline so a depth row is a plain value that the hot path copies without
// allocating or moving a string.
class ShortName {
public:
    static constexpr std::size_t capacity = 31;

    ShortName() = default;
    // For names known to fit (literals, the simulator's venues); a longer text
    // is a programming error. Text from the wire goes through assign().
    ShortName(std::string_view text) {  // implicit: a name reads like a string
        if (!assign(text)) throw std::length_error("name longer than 31 bytes");
    }
    ShortName(const std::string& text) : ShortName(std::string_view(text)) {}
    ShortName(const char* text) : ShortName(std::string_view(text)) {}

    // False, and nothing changed, when the text does not fit.
    [[nodiscard]] bool assign(std::string_view text) noexcept {
        const std::size_t n = text.size();
        if (n > capacity) return false;
        // Fixed-size copies (two that may overlap) instead of a library call per
        // row: names are 2 to 8 letters.
        const char* from = text.data();
        char* to = chars_.data();
        if (n >= 16) {
            std::memcpy(to, from, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        }
        size_ = static_cast<std::uint8_t>(n);
        return true;
    }
    [[nodiscard]] std::string_view view() const noexcept { return {chars_.data(), size_}; }
    [[nodiscard]] std::string str() const { return std::string(view()); }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    friend bool operator==(const ShortName& a, const ShortName& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ShortName& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const ShortName& a, const char* b) noexcept { return a.view() == b; }
    friend bool operator==(const ShortName& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const ShortName& name) { return out << name.view(); }

private:
    std::array<char, capacity> chars_{};
    std::uint8_t size_ = 0;
};

// MARKET_DEPTH_L2 (13): for SMART depth market_maker is the quoting exchange.
struct DepthRowL2 {
    int32_t position = 0;
    ShortName market_maker;
    int32_t operation = 0;
    int32_t side = 0;
    double price = 0;
    double size = 0;
    bool smart_depth = false;
};

// A TWS message that does not end anything (codes 2100..2199 on depth; every message on market data).
struct Notice {
    int32_t code = 0;
    std::string message;
};

struct ErrorItem {
    int32_t code = 0;
    std::string message;
    std::string text() const;  // "[code] message"
};

// The consumer must empty its book before applying the rows that follow
// (after TWS's 317 and after a 1101 re-request).
struct DepthReset {};

using DepthItem = std::variant<DepthRow, DepthRowL2, Notice, ErrorItem, DepthReset>;

// TICK_BY_TICK (99) of type Last (1) or AllLast (2).
struct TradeTick {
    int64_t time = 0;  // seconds since the epoch, UTC
    double price = 0;
    double size = 0;
    std::string exchange;
    std::string special_conditions;
    bool past_limit = false;
    bool unreported = false;
    int32_t tick_type = 2;
};

using TradeItem = std::variant<TradeTick, ErrorItem>;

// TICK_PRICE (1); TWS repeats the size of bid/ask/last prices here.
struct PriceTick {
    int32_t tick_type = 0;
    double price = 0;
    double size = 0;
    int32_t attr_mask = 0;  // bit 0 canAutoExecute, bit 1 pastLimit, bit 2 preOpen
};

// TICK_SIZE (2).
struct SizeTick {
    int32_t tick_type = 0;
    double size = 0;
};

// TICK_GENERIC (45).
struct GenericTick {
    int32_t tick_type = 0;
    double value = 0;
};
// The generic tick of a trading halt: -1 not available, 0 none, 1 general, 2 volatility (LULD).
inline constexpr int32_t halted_tick = 49;

// TICK_STRING (46); tick type 48 is RTVolume "price;size;timeMs;totalVolume;vwap;single".
struct StringTick {
    int32_t tick_type = 0;
    std::string value;
};

// MARKET_DATA_TYPE (58): 1 live, 2 frozen, 3 delayed, 4 delayed-frozen.
struct MarketDataType {
    int32_t type = 0;
};

// TICK_REQ_PARAMS (81).
struct TickReqParams {
    double min_tick = 0;
    std::string bbo_exchange;
    int32_t snapshot_permissions = 0;
};

using MarketDataItem =
    std::variant<StringTick, PriceTick, SizeTick, GenericTick, MarketDataType, TickReqParams, Notice>;

// CONTRACT_DATA (10), server versions 164..200; fields a version lacks stay empty.
struct ContractDetails {
    std::string symbol, sec_type, last_trade_date_or_contract_month, last_trade_date;
    double strike = 0;
    std::string right, exchange, currency, local_symbol, market_name, trading_class;
    int32_t con_id = 0;
    double min_tick = 0;
    std::string multiplier, order_types, valid_exchanges;
    int32_t price_magnifier = 0;
    int32_t under_con_id = 0;
    std::string long_name, primary_exchange, contract_month, industry, category, subcategory;
    std::string time_zone_id, trading_hours, liquid_hours, ev_rule;
    double ev_multiplier = 0;
    std::vector<std::pair<std::string, std::string>> sec_ids;
    int32_t agg_group = 0;
    std::string under_symbol, under_sec_type, market_rule_ids, real_expiration_date, stock_type;
    double min_size = 0, size_increment = 0, suggested_size_increment = 0;
    // FUND only, from V 179: the 17 fund fields as sent (fundName first, fundAssetType last).
    std::vector<std::string> fund_fields;
    std::vector<std::pair<std::string, std::string>> ineligibility_reasons;
};

// CONTRACT_DATA_END (52): the details of the request are complete.
struct ContractDataEnd {};

using ContractDataEvent = std::variant<ContractDetails, ErrorItem, ContractDataEnd>;

}  // namespace varnholt::ibkr

#pragma once
// The contract a request names. Only what a stock viewer needs; every other field
// of TWS's 12-field contract block is sent empty.
#include <cstdint>
#include <string>

namespace varnholt::ibkr {

struct Contract {
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string currency = "USD";
    std::string primary_exchange;
    int32_t con_id = 0;  // 0 = not known yet (sent as "0")

    bool operator==(const Contract&) const = default;
};

// Symbol, "STK", "SMART", "USD", no primary exchange.
Contract stock_contract(std::string symbol);

}  // namespace varnholt::ibkr

#pragma once
// Encoders of the server side of the TWS API (what TWS sends), for the simulated
// gateway, the tests and the benchmarks. Layouts of server versions 164..200: the
// messages whose layout changes inside that range take the version.
#include "varnholt/ibkr/items.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace varnholt::sim::server {

std::string server_version(int32_t version, std::string_view connection_time);
// ERR_MSG in the layout of `version` (advancedOrderRejectJson from 166, errorTime and no
// version field from 194).
std::string err_msg(int32_t version, int32_t id, int32_t code, std::string_view text, int64_t error_time_ms = 0,
                    std::string_view advanced_order_reject_json = {});
std::string managed_accounts(std::string_view accounts);
std::string next_valid_id(int32_t id);
std::string current_time(int64_t epoch_seconds);
// lastTradeDate from 182, fund fields (FUND only) from 179, ineligibility reasons from 186.
std::string contract_data(int32_t version, int32_t req_id, const ibkr::ContractDetails& d);
std::string contract_data_end(int32_t req_id);
std::string market_depth(int32_t req_id, const ibkr::DepthRow& row);
std::string market_depth_l2(int32_t req_id, const ibkr::DepthRowL2& row);
std::string tick_price(int32_t req_id, const ibkr::PriceTick& t);
std::string tick_size(int32_t req_id, const ibkr::SizeTick& t);
std::string tick_generic(int32_t req_id, const ibkr::GenericTick& t);
std::string tick_string(int32_t req_id, const ibkr::StringTick& t);
std::string market_data_type(int32_t req_id, int32_t type);
std::string tick_req_params(int32_t req_id, const ibkr::TickReqParams& p);
std::string tick_by_tick_last(int32_t req_id, const ibkr::TradeTick& t);

}  // namespace varnholt::sim::server

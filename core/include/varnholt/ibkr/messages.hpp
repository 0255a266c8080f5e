#pragma once
// Message ids and the requests this client sends, written and read back, for
// negotiated server versions 164..200 (what TWS sends is read in inbound.hpp). Pure
// code: encoders return whole frames, decoders read from a FieldReader positioned
// after the message id.
#include "varnholt/ibkr/contract.hpp"
#include "varnholt/ibkr/items.hpp"
#include "varnholt/ibkr/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::ibkr::msg {

namespace in {
inline constexpr int32_t tick_price = 1;
inline constexpr int32_t tick_size = 2;
inline constexpr int32_t err_msg = 4;
inline constexpr int32_t next_valid_id = 9;
inline constexpr int32_t contract_data = 10;
inline constexpr int32_t market_depth = 12;
inline constexpr int32_t market_depth_l2 = 13;
inline constexpr int32_t managed_accts = 15;
inline constexpr int32_t tick_generic = 45;
inline constexpr int32_t tick_string = 46;
inline constexpr int32_t current_time = 49;
inline constexpr int32_t contract_data_end = 52;
inline constexpr int32_t market_data_type = 58;
inline constexpr int32_t tick_req_params = 81;
inline constexpr int32_t tick_by_tick = 99;
}  // namespace in

namespace out {
inline constexpr int32_t req_mkt_data = 1;
inline constexpr int32_t cancel_mkt_data = 2;
inline constexpr int32_t req_contract_data = 9;
inline constexpr int32_t req_mkt_depth = 10;
inline constexpr int32_t req_current_time = 49;
inline constexpr int32_t cancel_mkt_depth = 11;
inline constexpr int32_t start_api = 71;
inline constexpr int32_t req_tick_by_tick = 97;
inline constexpr int32_t cancel_tick_by_tick = 98;
}  // namespace out

// TWS's name of a request this client sends ("REQ_MKT_DEPTH"); empty for any other id.
std::string_view request_name(int32_t id);

// ---- requests (client -> TWS), identical for every V in 164..200 but REQ_CONTRACT_DATA ----
std::string encode_start_api(int32_t client_id);
// issuerId only from V 176.
std::string encode_req_contract_data(int32_t req_id, const Contract& c,
                                     int32_t server_version = wire::max_server_version);
std::string encode_req_current_time();
std::string encode_req_mkt_data(int32_t req_id, const Contract& c, std::string_view generic_ticks, bool snapshot,
                                bool regulatory_snapshot);
std::string encode_cancel_mkt_data(int32_t req_id);
std::string encode_req_mkt_depth(int32_t req_id, const Contract& c, int32_t rows, bool smart_depth);
std::string encode_cancel_mkt_depth(int32_t req_id, bool smart_depth);
std::string encode_req_tick_by_tick(int32_t req_id, const Contract& c, std::string_view tick_type,
                                    int32_t number_of_ticks, bool ignore_size);
std::string encode_cancel_tick_by_tick(int32_t req_id);

// ---- the same requests read back (the TWS side: the simulator and the tests) ----
// Each decoder is the inverse of the encoder above, for the same server version: it
// reads exactly the fields that encoder writes, from a FieldReader positioned after
// the message id, and returns nullopt when a field is missing or malformed (r.error()
// says which). Fields the encoder always writes with one value (the request's version,
// the contract fields a stock leaves empty) are read and not kept, so a peer spelling
// them differently (an empty conId or strike, CANCEL_MKT_DATA version 1) still decodes.
// Fields after the layout are left unread: r.at_end() tells whether it matched exactly.
struct StartApi {
    int32_t client_id = 0;
    bool operator==(const StartApi&) const = default;
};
struct ReqContractData {
    int32_t req_id = 0;
    Contract contract;
    bool operator==(const ReqContractData&) const = default;
};
struct ReqMktData {
    int32_t req_id = 0;
    Contract contract;
    std::string generic_ticks;
    bool snapshot = false;
    bool regulatory_snapshot = false;
    bool operator==(const ReqMktData&) const = default;
};
struct CancelMktData {
    int32_t req_id = 0;
    bool operator==(const CancelMktData&) const = default;
};
struct ReqMktDepth {
    int32_t req_id = 0;
    Contract contract;
    int32_t rows = 0;
    bool smart_depth = false;
    bool operator==(const ReqMktDepth&) const = default;
};
struct CancelMktDepth {
    int32_t req_id = 0;
    bool smart_depth = false;
    bool operator==(const CancelMktDepth&) const = default;
};
struct ReqTickByTick {
    int32_t req_id = 0;
    Contract contract;
    std::string tick_type;
    int32_t number_of_ticks = 0;
    bool ignore_size = false;
    bool operator==(const ReqTickByTick&) const = default;
};
struct CancelTickByTick {
    int32_t req_id = 0;
    bool operator==(const CancelTickByTick&) const = default;
};

std::optional<StartApi> decode_start_api(wire::FieldReader& r);
std::optional<ReqContractData> decode_req_contract_data(wire::FieldReader& r,
                                                        int32_t server_version = wire::max_server_version);
bool decode_req_current_time(wire::FieldReader& r);
std::optional<ReqMktData> decode_req_mkt_data(wire::FieldReader& r);
std::optional<CancelMktData> decode_cancel_mkt_data(wire::FieldReader& r);
std::optional<ReqMktDepth> decode_req_mkt_depth(wire::FieldReader& r);
std::optional<CancelMktDepth> decode_cancel_mkt_depth(wire::FieldReader& r);
std::optional<ReqTickByTick> decode_req_tick_by_tick(wire::FieldReader& r);
std::optional<CancelTickByTick> decode_cancel_tick_by_tick(wire::FieldReader& r);

// TWS rejects anything but printable ASCII; a NUL would even break the framing.
bool is_printable_ascii(std::string_view text);

}  // namespace varnholt::ibkr::msg

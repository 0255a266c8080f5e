#pragma once
// What TWS sends, in one table: each message's id, name, where its request id
// stands, the kind of request it answers and its decoder, for negotiated server
// versions 164..200. The client's router, varnholt-replay and the simulator's
// replay all read TWS's messages through it. Pure code on a FieldReader.
#include "varnholt/ibkr/items.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace varnholt::ibkr::msg {

// ERR_MSG (4).
struct ErrMsg {
    int32_t id = 0;
    int32_t code = 0;
    std::string message;  // \uXXXX escapes resolved to UTF-8
    std::string advanced_order_reject_json;  // from V 166
    int64_t error_time = 0;                  // epoch ms, 0 below V 194
};

// NEXT_VALID_ID (9).
struct NextValidId {
    int32_t order_id = 0;
};

// The kind of request a message answers: none for the connection's own messages,
// any for ERR_MSG (which also speaks for the connection with request id -1).
enum class RequestKind { none, any, depth, tick_by_tick, market_data, contract_details };

// Where a message's request id stands among its fields.
enum class RequestIdAt {
    nowhere,
    first_field,            // right after the message id
    after_version,          // after the message id and a version field
    after_version_till_194  // ERR_MSG: servers from 194 on send no version field
};

// A message decoded by the table; monostate for one it reads no further. The six
// market-data messages all feed one stream and decode to its item. (Few alternatives
// keep std::visit a switch the compiler inlines: libstdc++ takes a table of function
// pointers above eleven.)
using InboundValue = std::variant<std::monostate, DepthRow, DepthRowL2, TradeTick, MarketDataItem, ErrMsg,
                                  ContractDetails, ContractDataEnd, NextValidId>;

struct InboundKind {
    int32_t id = 0;
    std::string_view name;  // TWS's name: "MARKET_DEPTH_L2"
    RequestIdAt request_id = RequestIdAt::nowhere;
    RequestKind answers = RequestKind::none;
    // Data that matters only from the moment it arrives (rows, ticks, the time), not
    // what describes a request (details, parameters, errors).
    bool stream_data = false;
    // Reads the fields after the message id into `out`; returns the request id once
    // its field was read correctly (ERR_MSG: once all of it was). Null for a message
    // read no further.
    std::optional<int32_t> (*decode)(wire::FieldReader& r, int32_t server_version, InboundValue& out) = nullptr;
};

// Every message of TWS this client knows, by message id.
std::span<const InboundKind> inbound_kinds();

// nullptr for a message id this client does not know (orders, accounts, news...).
const InboundKind* inbound_kind(int32_t id);
// Index of the request id among the fields (the message id is field 0) at
// `server_version`; nullopt for a message without one or an unknown id.
std::optional<std::size_t> request_id_field(int32_t id, int32_t server_version);

struct Inbound {
    // nullptr for a message this client does not know, or a payload without a
    // valid message id (then r.ok() is false).
    const InboundKind* kind = nullptr;
    std::optional<int32_t> request_id;
    InboundValue value;
};

// One message from its first field on: the message id, then by the table the rest.
// Success of the whole message is r.ok(), r.error() says which field was wrong.
Inbound decode_inbound(wire::FieldReader& r, int32_t server_version);
// The same into `out`, whatever it held replaced. A reader of a stream of messages
// keeps one Inbound for all of them: a fresh one costs about as much as decoding a
// depth row (its value's room, a thousand bytes, is zeroed).
void decode_inbound(wire::FieldReader& r, int32_t server_version, Inbound& out);

// The message id of a whole frame's payload, or nullopt when its first field is no number.
std::optional<int32_t> message_id(std::string_view payload);

// The decoders behind the table, each from a FieldReader positioned after the
// message id. Every one that has a request id returns it once its field was read
// correctly (nullopt otherwise); success of the whole message is r.ok().
ErrMsg decode_err_msg(wire::FieldReader& r, int32_t server_version);
std::optional<int32_t> decode_market_depth(wire::FieldReader& r, DepthRow& out);
std::optional<int32_t> decode_market_depth_l2(wire::FieldReader& r, DepthRowL2& out);
std::optional<int32_t> decode_tick_price(wire::FieldReader& r, PriceTick& out);
std::optional<int32_t> decode_tick_size(wire::FieldReader& r, SizeTick& out);
std::optional<int32_t> decode_tick_generic(wire::FieldReader& r, GenericTick& out);
std::optional<int32_t> decode_tick_string(wire::FieldReader& r, StringTick& out);
std::optional<int32_t> decode_market_data_type(wire::FieldReader& r, MarketDataType& out);
std::optional<int32_t> decode_tick_req_params(wire::FieldReader& r, TickReqParams& out);
// Fills `out` for tick types 1 and 2; `tick_type` tells which layout came.
std::optional<int32_t> decode_tick_by_tick(wire::FieldReader& r, int32_t& tick_type, TradeTick& out);
std::optional<int32_t> decode_contract_data(wire::FieldReader& r, ContractDetails& out,
                                            int32_t server_version = wire::max_server_version);
std::optional<int32_t> decode_contract_data_end(wire::FieldReader& r);
int32_t decode_next_valid_id(wire::FieldReader& r);

}  // namespace varnholt::ibkr::msg

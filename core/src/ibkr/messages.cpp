/*
 * Builds the frames of the TWS requests and reads the same frames back. An encoder writes the
 * message id, a version where the layout has one, the request fields and, for instrument requests,
 * the shared contract block. The matching decoder starts after the message id, so its caller must
 * have consumed that already. Fields are known only by position, so an encoder and its decoder
 * must change together. Decoders read to the end and check the reader once, through if_ok or ok().
 * ends_stream also tells the router which error codes finish a request.
 */
#include "varnholt/ibkr/messages.hpp"

#include <fmt/format.h>

namespace varnholt::ibkr {

// Only the symbol is set; the other fields keep the defaults Contract gives them.
Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    return c;
}

// Code 317 with message "reset" reads "[317] reset".
std::string ErrorItem::text() const { return fmt::format("[{}] {}", code, message); }

// Tells whether an error code means that TWS has ended the request it names. The listed codes and
// the 2100 to 2199 band leave it running; an unlisted code counts as an end. So 2104 gives false
// and 200 gives true. 316 gives true as well, and the router makes its own exception for it.
bool ends_stream(int32_t code) {
    switch (code) {
        case client_decode_error_code:
        case 317:
        case 10089:
        case 10090:
        case 10091:
        case 10167:
            return false;
        default:
            // Both ends of the band belong to it: 2100 and 2199 give false, 2099 and 2200 give
            // true.
            return !(code >= 2100 && code <= 2199);
    }
}

}  // namespace varnholt::ibkr

namespace varnholt::ibkr::msg {

namespace {

// The 12-field contract block shared by the requests; one missing field shifts
// every later one and TWS may then ignore the request silently.
void contract_block(wire::FrameWriter& w, const Contract& c) {
    // Six of the twelve fields come from the contract and six are constants, so an expiry, a
    // strike or a right cannot be requested through this block.
    w.field(c.con_id)
        .field(c.symbol)
        .field(c.sec_type)
        .empty()           // lastTradeDateOrContractMonth
        .field("0")        // strike
        .empty()           // right
        .empty()           // multiplier
        .field(c.exchange)
        .field(c.primary_exchange)
        .field(c.currency)
        .empty()           // localSymbol
        .empty();          // tradingClass
}

// Inverse of contract_block: the fields it always leaves empty (or "0") are read and
// dropped, whatever a peer put there.
Contract contract_block_of(wire::FieldReader& r) {
    Contract c;
    c.con_id = r.i32("conId");
    c.symbol = r.str("symbol");
    c.sec_type = r.str("secType");
    // The result is dropped, but the read must stay: it moves the reader on to the next field.
    r.view("lastTradeDateOrContractMonth");
    r.f64("strike");
    r.view("right");
    r.view("multiplier");
    c.exchange = r.str("exchange");
    c.primary_exchange = r.str("primaryExchange");
    c.currency = r.str("currency");
    r.view("localSymbol");
    r.view("tradingClass");
    return c;
}

// The result of a request decoder: the value once every field was read correctly.
template <class T>
std::optional<T> if_ok(const wire::FieldReader& r, T value) {
    // Decoders fill the whole value before this check, so after a failed read it may be only
    // partly set. Returning nullopt keeps such a value from the caller.
    if (!r.ok()) return std::nullopt;
    return value;
}

}  // namespace

// An unknown id gives an empty view. The names are string literals, so the views stay valid for
// the whole run of the program.
std::string_view request_name(int32_t id) {
    switch (id) {
        case out::req_mkt_data: return "REQ_MKT_DATA";
        case out::cancel_mkt_data: return "CANCEL_MKT_DATA";
        case out::req_contract_data: return "REQ_CONTRACT_DATA";
        case out::req_mkt_depth: return "REQ_MKT_DEPTH";
        case out::cancel_mkt_depth: return "CANCEL_MKT_DEPTH";
        case out::req_current_time: return "REQ_CURRENT_TIME";
        case out::start_api: return "START_API";
        case out::req_tick_by_tick: return "REQ_TICK_BY_TICK";
        case out::cancel_tick_by_tick: return "CANCEL_TICK_BY_TICK";
        default: return {};
    }
}

// Empty text passes, so a caller that needs a value must test for that itself, as the router does
// for the symbol.
bool is_printable_ascii(std::string_view text) {
    for (char c : text) {
        // Holds whether char is signed or not: byte 0xC3 is -61 when signed and fails the first
        // test, or 195 when unsigned and fails the second. NUL, which ends a field on the wire,
        // fails the first.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// 2 is the version and the trailing empty field is optionalCapabilities, as decode_start_api reads
// them.
std::string encode_start_api(int32_t client_id) {
    return wire::FrameWriter().field(out::start_api).field(2).field(client_id).empty().take();
}

std::string encode_req_contract_data(int32_t req_id, const Contract& c, int32_t server_version) {
    wire::FrameWriter w;
    w.field(out::req_contract_data).field(8).field(req_id);
    contract_block(w, c);
    w.field(false)  // includeExpired
        .empty()    // secIdType
        .empty();   // secId
    // The field exists only from this server version on. The decoder must be given the same
    // version, or the two disagree on the frame's length.
    if (server_version >= wire::server_version_bond_issuer_id) w.empty();  // issuerId
    return w.take();
}

std::string encode_req_current_time() { return wire::FrameWriter().field(out::req_current_time).field(1).take(); }

std::string encode_req_mkt_data(int32_t req_id, const Contract& c, std::string_view generic_ticks, bool snapshot,
                                bool regulatory_snapshot) {
    wire::FrameWriter w;
    w.field(out::req_mkt_data).field(11).field(req_id);
    contract_block(w, c);
    w.field(false)  // no delta-neutral contract
        .field(generic_ticks)
        .field(snapshot)
        .field(regulatory_snapshot)
        .empty();  // mktDataOptions
    return w.take();
}

std::string encode_cancel_mkt_data(int32_t req_id) {
    return wire::FrameWriter().field(out::cancel_mkt_data).field(2).field(req_id).take();
}

std::string encode_req_mkt_depth(int32_t req_id, const Contract& c, int32_t rows, bool smart_depth) {
    wire::FrameWriter w;
    w.field(out::req_mkt_depth).field(5).field(req_id);
    contract_block(w, c);
    w.field(rows).field(smart_depth).empty();  // mktDepthOptions
    return w.take();
}

std::string encode_cancel_mkt_depth(int32_t req_id, bool smart_depth) {
    // isSmartDepth must repeat the request's value, or TWS answers 310 and keeps streaming.
    return wire::FrameWriter().field(out::cancel_mkt_depth).field(1).field(req_id).field(smart_depth).take();
}

std::string encode_req_tick_by_tick(int32_t req_id, const Contract& c, std::string_view tick_type,
                                    int32_t number_of_ticks, bool ignore_size) {
    wire::FrameWriter w;
    w.field(out::req_tick_by_tick).field(req_id);  // no version field
    contract_block(w, c);
    w.field(tick_type).field(number_of_ticks).field(ignore_size);
    return w.take();
}

std::string encode_cancel_tick_by_tick(int32_t req_id) {
    return wire::FrameWriter().field(out::cancel_tick_by_tick).field(req_id).take();
}

std::optional<StartApi> decode_start_api(wire::FieldReader& r) {
    StartApi s;
    // The version is read to step over it and is not compared, so a frame of another version is
    // still read with this layout.
    r.i32("version");
    s.client_id = r.i32("clientId");
    r.view("optionalCapabilities");
    return if_ok(r, s);
}

std::optional<ReqContractData> decode_req_contract_data(wire::FieldReader& r, int32_t server_version) {
    ReqContractData q;
    r.i32("version");
    q.req_id = r.i32("reqId");
    q.contract = contract_block_of(r);
    r.boolean("includeExpired");
    r.view("secIdType");
    r.view("secId");
    // Must stay the same condition as in encode_req_contract_data.
    if (server_version >= wire::server_version_bond_issuer_id) r.view("issuerId");
    return if_ok(r, std::move(q));
}

// The request carries nothing but its version, so success is the whole result.
bool decode_req_current_time(wire::FieldReader& r) {
    r.i32("version");
    return r.ok();
}

std::optional<ReqMktData> decode_req_mkt_data(wire::FieldReader& r) {
    ReqMktData q;
    r.i32("version");
    q.req_id = r.i32("reqId");
    q.contract = contract_block_of(r);
    // A delta-neutral contract is never sent by this client; a peer's would need its
    // three fields, which this layout does not have.
    if (r.boolean("deltaNeutralContract")) r.fail("deltaNeutralContract is not supported");
    q.generic_ticks = r.str("genericTickList");
    q.snapshot = r.boolean("snapshot");
    q.regulatory_snapshot = r.boolean("regulatorySnapshot");
    r.view("mktDataOptions");
    return if_ok(r, std::move(q));
}

std::optional<CancelMktData> decode_cancel_mkt_data(wire::FieldReader& r) {
    CancelMktData q;
    r.i32("version");
    q.req_id = r.i32("reqId");
    return if_ok(r, q);
}

std::optional<ReqMktDepth> decode_req_mkt_depth(wire::FieldReader& r) {
    ReqMktDepth q;
    r.i32("version");
    q.req_id = r.i32("reqId");
    q.contract = contract_block_of(r);
    q.rows = r.i32("numRows");
    q.smart_depth = r.boolean("isSmartDepth");
    r.view("mktDepthOptions");
    return if_ok(r, std::move(q));
}

std::optional<CancelMktDepth> decode_cancel_mkt_depth(wire::FieldReader& r) {
    CancelMktDepth q;
    r.i32("version");
    q.req_id = r.i32("reqId");
    q.smart_depth = r.boolean("isSmartDepth");
    return if_ok(r, q);
}

std::optional<ReqTickByTick> decode_req_tick_by_tick(wire::FieldReader& r) {
    ReqTickByTick q;
    // Reading a version here would swallow the request id and shift every field after it.
    q.req_id = r.i32("reqId");  // no version field
    q.contract = contract_block_of(r);
    q.tick_type = r.str("tickType");
    q.number_of_ticks = r.i32("numberOfTicks");
    q.ignore_size = r.boolean("ignoreSize");
    return if_ok(r, std::move(q));
}

std::optional<CancelTickByTick> decode_cancel_tick_by_tick(wire::FieldReader& r) {
    CancelTickByTick q;
    q.req_id = r.i32("reqId");  // no version field
    return if_ok(r, q);
}

}  // namespace varnholt::ibkr::msg

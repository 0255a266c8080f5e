/*
 * Decodes the payloads TWS sends into typed values. One table, `kinds`, ties a message id to its
 * name, the place of its request id, the kind of request it answers and its decoder; the lookups
 * and decode_inbound all work from it. decode_inbound reads the id, finds the entry and lets its
 * decoder read the remaining fields in wire order into a reusable Inbound. Decoders don't stop at
 * a bad field: the failure stays in the FieldReader, so the caller has to check r.ok() before
 * using the value.
 */
#include "varnholt/ibkr/inbound.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <type_traits>
#include <utility>

namespace varnholt::ibkr::msg {

namespace {

// Gives nullopt if this or an earlier read failed. The decoders below call it before the remaining
// fields, so an id can come back although a later field was bad: it tells whose message it is, not
// that the message is whole.
std::optional<int32_t> req_id_of(wire::FieldReader& r) {
    int32_t id = r.i32("reqId");
    if (!r.ok()) return std::nullopt;
    return id;
}

}  // namespace

// Servers from server_version_error_time on send no version field here, so skipping one regardless
// would take the id for it and shift each later field by one.
ErrMsg decode_err_msg(wire::FieldReader& r, int32_t server_version) {
    ErrMsg e;
    if (server_version < wire::server_version_error_time) r.skip();  // version
    e.id = r.i32("id");
    e.code = r.i32("errorCode");
    e.message = wire::unescape_unicode(r.view("errorString"));
    // Trailing fields a server leaves out are tolerated (the text is what matters here).
    if (server_version >= wire::server_version_advanced_order_reject && r.ok() && !r.at_end()) {
        e.advanced_order_reject_json = wire::unescape_unicode(r.view("advancedOrderRejectJson"));
    }
    // Read by position, so it has to stay after the reject text, which comes before it on the
    // wire.
    if (server_version >= wire::server_version_error_time && r.ok() && !r.at_end()) {
        e.error_time = r.i64("errorTime");
    }
    return e;
}

std::optional<int32_t> decode_market_depth(wire::FieldReader& r, DepthRow& out) {
    r.skip();  // version
    auto id = req_id_of(r);
    out.position = r.i32("position");
    out.operation = r.i32("operation");
    out.side = r.i32("side");
    out.price = r.f64("price");
    out.size = r.decimal("size");
    return id;
}

// Peeks at the id with a reader of its own, leaving the caller's reader where it was. An empty
// payload or an empty first field (a leading NUL) gives nullopt whatever number was read, so
// neither can pass for a real id.
std::optional<int32_t> message_id(std::string_view payload) {
    wire::FieldReader r(payload);
    const int32_t id = r.i32("msgId");
    if (!r.ok() || payload.empty() || payload.front() == '\0') return std::nullopt;
    return id;
}

std::optional<int32_t> decode_market_depth_l2(wire::FieldReader& r, DepthRowL2& out) {
    r.skip();  // version
    auto id = req_id_of(r);
    out.position = r.i32("position");
    // The name goes into a fixed-size ShortName. One that does not fit fails the reader, and with
    // it the whole message, so a row is not passed on as good under a wrong maker.
    if (const auto name = r.view("marketMaker"); !out.market_maker.assign(name)) {
        r.fail(fmt::format("field {} (marketMaker) of {} bytes is longer than {}", r.field_index(), name.size(),
                           ShortName::capacity));
    }
    out.operation = r.i32("operation");
    out.side = r.i32("side");
    out.price = r.f64("price");
    out.size = r.decimal("size");
    out.smart_depth = r.boolean("isSmartDepth");
    return id;
}

std::optional<int32_t> decode_tick_price(wire::FieldReader& r, PriceTick& out) {
    r.skip();  // version (>= 3 in every server of our range)
    auto id = req_id_of(r);
    out.tick_type = r.i32("tickType");
    out.price = r.f64("price");
    out.size = r.decimal("size");
    out.attr_mask = r.i32("attrMask");
    return id;
}

std::optional<int32_t> decode_tick_size(wire::FieldReader& r, SizeTick& out) {
    r.skip();
    auto id = req_id_of(r);
    out.tick_type = r.i32("tickType");
    out.size = r.decimal("size");
    return id;
}

std::optional<int32_t> decode_tick_generic(wire::FieldReader& r, GenericTick& out) {
    r.skip();
    auto id = req_id_of(r);
    out.tick_type = r.i32("tickType");
    out.value = r.f64("value");
    return id;
}

std::optional<int32_t> decode_tick_string(wire::FieldReader& r, StringTick& out) {
    r.skip();
    auto id = req_id_of(r);
    out.tick_type = r.i32("tickType");
    out.value = r.view("value");
    return id;
}

std::optional<int32_t> decode_market_data_type(wire::FieldReader& r, MarketDataType& out) {
    r.skip();
    auto id = req_id_of(r);
    out.type = r.i32("marketDataType");
    return id;
}

std::optional<int32_t> decode_tick_req_params(wire::FieldReader& r, TickReqParams& out) {
    auto id = req_id_of(r);  // no version field
    out.min_tick = r.f64("minTick");
    out.bbo_exchange = r.view("bboExchange");
    out.snapshot_permissions = r.i32("snapshotPermissions");
    return id;
}

// Only types 1 and 2 have the trade layout read here. For another type decoding stops after the
// time, and the rest of the payload stays unread.
std::optional<int32_t> decode_tick_by_tick(wire::FieldReader& r, int32_t& tick_type, TradeTick& out) {
    auto id = req_id_of(r);  // no version field
    tick_type = r.i32("tickType");
    out.tick_type = tick_type;
    out.time = r.i64("time");
    if (tick_type == 1 || tick_type == 2) {
        out.price = r.f64("price");
        out.size = r.decimal("size");
        int32_t mask = r.i32("attrMask");
        // The mask holds independent bits: 1 sets only past_limit, 2 only unreported, 3 both.
        out.past_limit = (mask & 1) != 0;
        out.unreported = (mask & 2) != 0;
        out.exchange = r.view("exchange");
        out.special_conditions = r.view("specialConditions");
    }
    return id;
}

// Fields have no tags on the wire, so the order of these reads is the format: moving, adding or
// dropping one shifts all that follow. The lists are appended to and some fields depend on the
// server version, so `d` must come in empty, as fresh() hands it over.
std::optional<int32_t> decode_contract_data(wire::FieldReader& r, ContractDetails& d, int32_t server_version) {
    auto id = req_id_of(r);  // no version field from V 164 on
    d.symbol = r.view("symbol");
    d.sec_type = r.view("secType");
    d.last_trade_date_or_contract_month = r.view("lastTradeDateOrContractMonth");
    if (server_version >= wire::server_version_last_trade_date) d.last_trade_date = r.view("lastTradeDate");
    d.strike = r.f64("strike");
    d.right = r.view("right");
    d.exchange = r.view("exchange");
    d.currency = r.view("currency");
    d.local_symbol = r.view("localSymbol");
    d.market_name = r.view("marketName");
    d.trading_class = r.view("tradingClass");
    d.con_id = r.i32("conId");
    d.min_tick = r.f64("minTick");
    d.multiplier = r.view("multiplier");
    d.order_types = r.view("orderTypes");
    d.valid_exchanges = r.view("validExchanges");
    d.price_magnifier = r.i32("priceMagnifier");
    d.under_con_id = r.i32("underConId");
    d.long_name = wire::unescape_unicode(r.view("longName"));
    d.primary_exchange = r.view("primaryExchange");
    d.contract_month = r.view("contractMonth");
    d.industry = r.view("industry");
    d.category = r.view("category");
    d.subcategory = r.view("subcategory");
    d.time_zone_id = r.view("timeZoneId");
    d.trading_hours = r.view("tradingHours");
    d.liquid_hours = r.view("liquidHours");
    d.ev_rule = r.view("evRule");
    d.ev_multiplier = r.f64("evMultiplier");
    const int32_t sec_ids = r.i32("secIdListCount");
    // A count of 0 to 1000 is accepted. Beyond that the reader is failed, which also keeps the
    // loop below from running, so a corrupt count can't drive a huge number of appends.
    if (sec_ids < 0 || sec_ids > 1000) r.fail(fmt::format("secIdListCount {} out of range", sec_ids));
    for (int32_t i = 0; r.ok() && i < sec_ids; ++i) {
        // Read into named locals because the order in which call arguments are evaluated is not
        // fixed; two reads inside emplace_back could swap tag and value.
        std::string tag(r.view("secIdTag"));
        std::string value(r.view("secIdValue"));
        d.sec_ids.emplace_back(std::move(tag), std::move(value));
    }
    d.agg_group = r.i32("aggGroup");
    d.under_symbol = r.view("underSymbol");
    d.under_sec_type = r.view("underSecType");
    d.market_rule_ids = r.view("marketRuleIds");
    d.real_expiration_date = r.view("realExpirationDate");
    d.stock_type = r.view("stockType");
    d.min_size = r.decimal("minSize");
    d.size_increment = r.decimal("sizeIncrement");
    d.suggested_size_increment = r.decimal("suggestedSizeIncrement");
    // Present only for funds, so it depends on sec_type having been read above. The 17 values are
    // kept in wire order without names.
    if (server_version >= wire::server_version_fund_data_fields && d.sec_type == "FUND") {
        for (int i = 0; r.ok() && i < 17; ++i) d.fund_fields.emplace_back(r.view("fundField"));
    }
    // For older servers the message ends here, so the count below must not be read.
    if (server_version < wire::server_version_ineligibility_reasons) return id;
    const int32_t reasons = r.i32("ineligibilityReasonCount");
    if (reasons < 0 || reasons > 1000) r.fail(fmt::format("ineligibilityReasonCount {} out of range", reasons));
    for (int32_t i = 0; r.ok() && i < reasons; ++i) {
        // Locals for the same reason as with the security ids: the id must be read before its
        // text.
        std::string rid(r.view("ineligibilityReasonId"));
        std::string text(r.view("ineligibilityReasonDescription"));
        d.ineligibility_reasons.emplace_back(std::move(rid), std::move(text));
    }
    return id;
}

std::optional<int32_t> decode_contract_data_end(wire::FieldReader& r) {
    r.skip();
    return req_id_of(r);
}

int32_t decode_next_valid_id(wire::FieldReader& r) {
    r.skip();
    return r.i32("orderId");
}

namespace {

// `out` as a T to decode into. A run of one kind of message (a busy book's rows)
// reuses the value in place instead of destroying and building it anew; a plain
// value is not even cleared, as its decoder writes every field.
template <class T>
T& fresh(InboundValue& out) {
    if (auto* same = std::get_if<T>(&out)) {
        // A value with strings or lists has to be reset, or a contract would keep the list entries
        // of the one decoded before it, and fields that an older server does not send would keep
        // stale text.
        if constexpr (!std::is_trivially_copyable_v<T>) *same = T{};
        return *same;
    }
    return out.template emplace<T>();
}

// A decoder of the table that fills one kind of value, inlined whole into
// decode_inbound: a busy book's row costs one call, as a direct call of its decoder would.
template <class T, std::optional<int32_t> (*decode)(wire::FieldReader&, T&)>
[[gnu::always_inline, gnu::flatten]] inline std::optional<int32_t> into(wire::FieldReader& r, int32_t,
                                                                        InboundValue& out) {
    return decode(r, fresh<T>(out));
}

// The same for a tick of the market-data stream.
template <class T, std::optional<int32_t> (*decode)(wire::FieldReader&, T&)>
std::optional<int32_t> into_market_data(wire::FieldReader& r, int32_t, InboundValue& out) {
    // Two variants are nested here: the outer value becomes or stays a MarketDataItem, and the
    // tick inside it is built anew each time, so nothing is left over from the previous tick.
    return decode(r, fresh<MarketDataItem>(out).template emplace<T>());
}

using enum RequestIdAt;
using enum RequestKind;

// The third column must agree with the decoder: one marked first_field reads the request id at
// once, one marked after_version skips a field first. A null decoder marks a message that is
// recognised but whose content is not kept. A new entry here is picked up by both the id index and
// decode_inbound.
constexpr InboundKind kinds[] = {
    {in::tick_price, "TICK_PRICE", after_version, market_data, true,
     into_market_data<PriceTick, decode_tick_price>},
    {in::tick_size, "TICK_SIZE", after_version, market_data, true,
     into_market_data<SizeTick, decode_tick_size>},
    {in::err_msg, "ERR_MSG", after_version_till_194, any, false,
     [](wire::FieldReader& r, int32_t server_version, InboundValue& out) -> std::optional<int32_t> {
         const auto& e = out.emplace<ErrMsg>(decode_err_msg(r, server_version));
         // Stricter than the other decoders: if any field failed, no id is returned, even when the
         // id itself was read well.
         if (!r.ok()) return std::nullopt;
         return e.id;
     }},
    {in::next_valid_id, "NEXT_VALID_ID", nowhere, none, false,
     [](wire::FieldReader& r, int32_t, InboundValue& out) -> std::optional<int32_t> {
         out.emplace<NextValidId>(NextValidId{decode_next_valid_id(r)});
         // The number in this message is an order id, kept in the value; returning it would make
         // it look like the id of a request.
         return std::nullopt;
     }},
    {in::contract_data, "CONTRACT_DATA", first_field, contract_details, false,
     [](wire::FieldReader& r, int32_t server_version, InboundValue& out) {
         return decode_contract_data(r, fresh<ContractDetails>(out), server_version);
     }},
    {in::market_depth, "MARKET_DEPTH", after_version, depth, true, into<DepthRow, decode_market_depth>},
    {in::market_depth_l2, "MARKET_DEPTH_L2", after_version, depth, true, into<DepthRowL2, decode_market_depth_l2>},
    {in::managed_accts, "MANAGED_ACCTS", nowhere, none, false, nullptr},
    {in::tick_generic, "TICK_GENERIC", after_version, market_data, true,
     into_market_data<GenericTick, decode_tick_generic>},
    {in::tick_string, "TICK_STRING", after_version, market_data, true,
     into_market_data<StringTick, decode_tick_string>},
    {in::current_time, "CURRENT_TIME", nowhere, none, true, nullptr},
    {in::contract_data_end, "CONTRACT_DATA_END", after_version, contract_details, false,
     [](wire::FieldReader& r, int32_t, InboundValue& out) {
         // Sets the kind of value only; the message has nothing to store besides its request id.
         fresh<ContractDataEnd>(out);
         return decode_contract_data_end(r);
     }},
    {in::market_data_type, "MARKET_DATA_TYPE", after_version, market_data, false,
     into_market_data<MarketDataType, decode_market_data_type>},
    {in::tick_req_params, "TICK_REQ_PARAMS", first_field, market_data, false,
     into_market_data<TickReqParams, decode_tick_req_params>},
    {in::tick_by_tick, "TICK_BY_TICK", first_field, tick_by_tick, true,
     [](wire::FieldReader& r, int32_t, InboundValue& out) {
         // Needed for the decoder's signature only; the type is also stored in the tick itself.
         int32_t tick_type = 0;
         return decode_tick_by_tick(r, tick_type, fresh<TradeTick>(out));
     }},
};

// Message ids are small: a message's entry is one index away.
constexpr auto kind_by_id = [] {
    // Ids without an entry stay null. As this is evaluated at compile time, an id of 128 or more
    // in the table stops the build instead of writing past the array.
    std::array<const InboundKind*, 128> entry{};
    for (const auto& kind : kinds) entry[static_cast<std::size_t>(kind.id)] = &kind;
    return entry;
}();

// The message as the table's I-th kind. Its decoder, known at compile time here, is
// inlined, so a row costs no call beyond decode_inbound's.
template <std::size_t I>
void decode_as(wire::FieldReader& r, int32_t server_version, Inbound& out) {
    constexpr const InboundKind& kind = kinds[I];
    out.kind = &kind;
    if constexpr (kind.decode != nullptr) {
        out.request_id = kind.decode(r, server_version, out.value);
    } else {
        // `out` is reused from message to message, so the id and value of the one before must be
        // cleared here.
        out.request_id.reset();
        out.value.emplace<std::monostate>();
    }
}

// False for an id that is in no entry. The compiler makes the chain of ids a jump table.
template <std::size_t... I>
bool decode_by_id(int32_t id, wire::FieldReader& r, int32_t server_version, Inbound& out,
                  std::index_sequence<I...>) {
    // The fold stops at the first matching entry. The comma makes that entry count as true
    // whatever its decoder returned, so true means the id is known, not that decoding succeeded.
    return ((id == kinds[I].id && (decode_as<I>(r, server_version, out), true)) || ...);
}

}  // namespace

std::span<const InboundKind> inbound_kinds() { return kinds; }

const InboundKind* inbound_kind(int32_t id) {
    const auto index = static_cast<uint32_t>(id);  // a negative id wraps past the table
    // Null means unknown, both for an id past the array and for a gap within it. For example, -1
    // becomes 4294967295 and fails the bound check.
    return index < kind_by_id.size() ? kind_by_id[index] : nullptr;
}

// Counts fields from 0, the message id being field 0. With a version field in between the request
// id is field 2, otherwise field 1; an error message moves from 2 to 1 at
// server_version_error_time. An unknown message and one without a request id both give nullopt.
std::optional<std::size_t> request_id_field(int32_t id, int32_t server_version) {
    const InboundKind* kind = inbound_kind(id);
    if (!kind) return std::nullopt;
    switch (kind->request_id) {
        case nowhere: return std::nullopt;
        case first_field: return 1;
        case after_version: return 2;
        case after_version_till_194: return server_version >= wire::server_version_error_time ? 1 : 2;
    }
    return std::nullopt;
}

// Expects the reader at the start of the payload. An unreadable or unknown id leaves `out` with a
// null kind, no request id and an empty value. A known message with a bad field keeps its kind, so
// a set kind alone does not mean success. Passing the same `out` for successive messages is what
// lets fresh() reuse the value.
void decode_inbound(wire::FieldReader& r, int32_t server_version, Inbound& out) {
    const int32_t id = r.i32("msgId");
    if (r.ok() && decode_by_id(id, r, server_version, out, std::make_index_sequence<std::size(kinds)>())) return;
    out.kind = nullptr;
    out.request_id.reset();
    out.value.emplace<std::monostate>();
}

// Starts from a new Inbound on each call, so it gains nothing from that reuse; a loop over many
// messages is better served by the overload above.
Inbound decode_inbound(wire::FieldReader& r, int32_t server_version) {
    Inbound m;
    decode_inbound(r, server_version, m);
    return m;
}

}  // namespace varnholt::ibkr::msg

#include "varnholt/ibkr/messages.hpp"

#include <fmt/format.h>

namespace varnholt::ibkr {

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    return c;
}

std::string ErrorItem::text() const { return fmt::format("[{}] {}", code, message); }

}  // namespace varnholt::ibkr

namespace varnholt::ibkr::msg {

namespace {

// The 12-field contract block shared by the requests; one missing field shifts
// every later one and TWS may then ignore the request silently.
void contract_block(wire::FrameWriter& w, const Contract& c) {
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
    if (!r.ok()) return std::nullopt;
    return value;
}

std::optional<int32_t> req_id_of(wire::FieldReader& r) {
    int32_t id = r.i32("reqId");
    if (!r.ok()) return std::nullopt;
    return id;
}

}  // namespace

bool is_printable_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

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
    if (server_version >= wire::server_version_bond_issuer_id) r.view("issuerId");
    return if_ok(r, std::move(q));
}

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

std::optional<int32_t> decode_tick_by_tick(wire::FieldReader& r, int32_t& tick_type, TradeTick& out) {
    auto id = req_id_of(r);  // no version field
    tick_type = r.i32("tickType");
    out.tick_type = tick_type;
    out.time = r.i64("time");
    if (tick_type == 1 || tick_type == 2) {
        out.price = r.f64("price");
        out.size = r.decimal("size");
        int32_t mask = r.i32("attrMask");
        out.past_limit = (mask & 1) != 0;
        out.unreported = (mask & 2) != 0;
        out.exchange = r.view("exchange");
        out.special_conditions = r.view("specialConditions");
    }
    return id;
}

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
    if (sec_ids < 0 || sec_ids > 1000) r.fail(fmt::format("secIdListCount {} out of range", sec_ids));
    for (int32_t i = 0; r.ok() && i < sec_ids; ++i) {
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
    if (server_version >= wire::server_version_fund_data_fields && d.sec_type == "FUND") {
        for (int i = 0; r.ok() && i < 17; ++i) d.fund_fields.emplace_back(r.view("fundField"));
    }
    if (server_version < wire::server_version_ineligibility_reasons) return id;
    const int32_t reasons = r.i32("ineligibilityReasonCount");
    if (reasons < 0 || reasons > 1000) r.fail(fmt::format("ineligibilityReasonCount {} out of range", reasons));
    for (int32_t i = 0; r.ok() && i < reasons; ++i) {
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

}  // namespace varnholt::ibkr::msg

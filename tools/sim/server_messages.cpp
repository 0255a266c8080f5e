/*
 * Builds the frames the simulated gateway sends to a client, one function per message, each
 * returning a finished string. Fields are appended in call order to a fresh writer and taken out
 * at the end, so no state is kept between calls and sending is left to the caller. The layout is
 * positional: adding, dropping or swapping a field changes the meaning of what follows. Where a
 * function takes a version, it decides which fields are present, so it has to match the one the
 * reader decodes with.
 */
#include "varnholt/sim/server_messages.hpp"

#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"

namespace varnholt::sim::server {

using ibkr::wire::FrameWriter;
namespace in = ibkr::msg::in;

// Carries no message id, unlike the other frames here: the version is the first field, so a reader
// has to expect this frame by its place in the exchange.
std::string server_version(int32_t version, std::string_view connection_time) {
    return FrameWriter().field(version).field(connection_time).take();
}

std::string err_msg(int32_t version, int32_t id, int32_t code, std::string_view text, int64_t error_time_ms,
                    std::string_view advanced_order_reject_json) {
    FrameWriter w;
    w.field(in::err_msg);
    // One threshold both drops this 2 and adds the time at the end, so the two tests must stay in
    // step. The reject text has its own threshold and goes before the time.
    if (version < ibkr::wire::server_version_error_time) w.field(2);
    w.field(id).field(code).field(text);
    if (version >= ibkr::wire::server_version_advanced_order_reject) w.field(advanced_order_reject_json);
    if (version >= ibkr::wire::server_version_error_time) w.field(error_time_ms);
    return w.take();
}

std::string managed_accounts(std::string_view accounts) {
    return FrameWriter().field(in::managed_accts).field(1).field(accounts).take();
}

std::string next_valid_id(int32_t id) { return FrameWriter().field(in::next_valid_id).field(1).field(id).take(); }

std::string current_time(int64_t epoch_seconds) {
    return FrameWriter().field(in::current_time).field(1).field(epoch_seconds).take();
}

std::string contract_data(int32_t version, int32_t req_id, const ibkr::ContractDetails& d) {
    using namespace ibkr::wire;
    FrameWriter w;
    w.field(in::contract_data).field(req_id);
    w.field(d.symbol).field(d.sec_type).field(d.last_trade_date_or_contract_month);
    // Sits in the middle of the frame, so from this version on the strike and everything after it
    // move one place along.
    if (version >= server_version_last_trade_date) w.field(d.last_trade_date);
    w.field(d.strike).field(d.right).field(d.exchange).field(d.currency).field(d.local_symbol);
    w.field(d.market_name).field(d.trading_class).field(d.con_id).field(d.min_tick).field(d.multiplier);
    w.field(d.order_types).field(d.valid_exchanges).field(d.price_magnifier).field(d.under_con_id);
    w.field(d.long_name).field(d.primary_exchange).field(d.contract_month).field(d.industry).field(d.category);
    w.field(d.subcategory).field(d.time_zone_id).field(d.trading_hours).field(d.liquid_hours).field(d.ev_rule);
    // A zero multiplier goes out as an empty field, not as 0. The field is still written, which
    // keeps the count of ids below in its place.
    if (d.ev_multiplier == 0) {
        w.empty();
    } else {
        w.field(d.ev_multiplier);
    }
    // The count goes first so a reader knows how many pairs follow: two ids give 2, tag, value,
    // tag, value, and an empty list gives just 0.
    w.field(static_cast<int32_t>(d.sec_ids.size()));
    for (const auto& [tag, value] : d.sec_ids) w.field(tag).field(value);
    w.field(d.agg_group).field(d.under_symbol).field(d.under_sec_type).field(d.market_rule_ids);
    w.field(d.real_expiration_date).field(d.stock_type);
    w.decimal(d.min_size).decimal(d.size_increment).decimal(d.suggested_size_increment);
    if (version >= server_version_fund_data_fields && d.sec_type == "FUND") {
        // The block has a fixed width of 17 fields: with 3 values, indexes 3 to 16 are sent as
        // empty strings, and values past the 17th are not sent.
        for (std::size_t i = 0; i < 17; ++i) w.field(i < d.fund_fields.size() ? d.fund_fields[i] : std::string());
    }
    // Older versions end here without even a zero count, so a field meant for them must be written
    // above this line.
    if (version < server_version_ineligibility_reasons) return w.take();
    w.field(static_cast<int32_t>(d.ineligibility_reasons.size()));
    for (const auto& [id, text] : d.ineligibility_reasons) w.field(id).field(text);
    return w.take();
}

std::string contract_data_end(int32_t req_id) {
    return FrameWriter().field(in::contract_data_end).field(1).field(req_id).take();
}

std::string market_depth(int32_t req_id, const ibkr::DepthRow& r) {
    return FrameWriter()
        .field(in::market_depth)
        .field(1)
        .field(req_id)
        .field(r.position)
        .field(r.operation)
        .field(r.side)
        .field(r.price)
        .decimal(r.size)
        .take();
}

// Differs from the plain depth row in two places: the market maker stands between position and
// operation, and the smart depth flag closes the frame.
std::string market_depth_l2(int32_t req_id, const ibkr::DepthRowL2& r) {
    return FrameWriter()
        .field(in::market_depth_l2)
        .field(1)
        .field(req_id)
        .field(r.position)
        .field(r.market_maker.view())
        .field(r.operation)
        .field(r.side)
        .field(r.price)
        .decimal(r.size)
        .field(r.smart_depth)
        .take();
}

// The attribute mask is sent as given, so the caller packs its bits beforehand.
std::string tick_price(int32_t req_id, const ibkr::PriceTick& t) {
    return FrameWriter()
        .field(in::tick_price)
        .field(6)
        .field(req_id)
        .field(t.tick_type)
        .field(t.price)
        .decimal(t.size)
        .field(t.attr_mask)
        .take();
}

std::string tick_size(int32_t req_id, const ibkr::SizeTick& t) {
    return FrameWriter().field(in::tick_size).field(6).field(req_id).field(t.tick_type).decimal(t.size).take();
}

std::string tick_generic(int32_t req_id, const ibkr::GenericTick& t) {
    return FrameWriter().field(in::tick_generic).field(6).field(req_id).field(t.tick_type).field(t.value).take();
}

std::string tick_string(int32_t req_id, const ibkr::StringTick& t) {
    return FrameWriter().field(in::tick_string).field(6).field(req_id).field(t.tick_type).field(t.value).take();
}

std::string market_data_type(int32_t req_id, int32_t type) {
    return FrameWriter().field(in::market_data_type).field(1).field(req_id).field(type).take();
}

std::string tick_req_params(int32_t req_id, const ibkr::TickReqParams& p) {
    return FrameWriter()
        .field(in::tick_req_params)
        .field(req_id)
        .field(p.min_tick)
        .field(p.bbo_exchange)
        .field(p.snapshot_permissions)
        .take();
}

std::string tick_by_tick_last(int32_t req_id, const ibkr::TradeTick& t) {
    // Packs both flags into one field: past limit is bit 0 and unreported bit 1, so unreported
    // alone gives 2 and both together give 3.
    const int32_t mask = (t.past_limit ? 1 : 0) | (t.unreported ? 2 : 0);
    return FrameWriter()
        .field(in::tick_by_tick)
        .field(req_id)
        .field(t.tick_type)
        .field(t.time)
        .field(t.price)
        .decimal(t.size)
        .field(mask)
        .field(t.exchange)
        .field(t.special_conditions)
        .take();
}

}  // namespace varnholt::sim::server

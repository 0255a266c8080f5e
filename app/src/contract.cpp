#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

namespace {

template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json venue_flow_json(const flow::VenueFlow& venue) {
    Json out = Json::object();
    out["venue"] = venue.venue;
    out["size"] = venue.size;
    out["change"] = venue.change;
    out["large"] = venue.large;
    return out;
}

Json levels_flow_json(const std::vector<flow::LevelFlow>& levels) {
    Json out = Json::array();
    for (const auto& level : levels) {
        Json venues = Json::array();
        for (const auto& venue : level.venues) {
            venues.push_back(venue_flow_json(venue));
        }
        Json item = Json::object();
        item["price"] = level.price;
        item["bought"] = level.bought;
        item["sold"] = level.sold;
        item["change"] = optional_json(level.change);
        item["large"] = level.large;
        item["venues"] = std::move(venues);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

void to_json(Json& out, const CompanyInfoPayload& value) {
    out = Json::object();
    out["long_name"] = value.long_name;
    out["industry"] = value.industry;
    out["category"] = value.category;
}

void to_json(Json& out, const StatePayload& value) {
    out = Json::object();
    out["symbol"] = optional_json(value.symbol);
    out["connected"] = value.connected;
    out["depth"] = value.depth;
    out["ibkr_rows"] = value.ibkr_rows;
    out["company_info"] = optional_json(value.company_info);
    out["stats_visible"] = value.stats_visible;
    out["always_on_top"] = value.always_on_top;
}

void to_json(Json& out, const DepthUpdatePayload& value) {
    out = Json::object();
    out["bids"] = value.bids;
    out["asks"] = value.asks;
    out["spread"] = optional_json(value.spread);
    out["best_bid"] = optional_json(value.best_bid);
    out["best_ask"] = optional_json(value.best_ask);
    out["update_count"] = value.update_count;
    out["pressure"] = value.pressure;
    out["pressure_z"] = optional_json(value.pressure_z);
    out["cumulative_delta"] = value.cumulative_delta;
    out["upticks"] = value.upticks;
    out["downticks"] = value.downticks;
    out["total_volume"] = value.total_volume;
    out["vwap"] = value.vwap;
}

void to_json(Json& out, const ConnectionStatusPayload& value) {
    out = Json::object();
    out["connected"] = value.connected;
    out["symbol"] = optional_json(value.symbol);
    out["ibkr_rows"] = value.ibkr_rows;
}

void to_json(Json& out, const LuldUpdatePayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["limit_up"] = value.limit_up;
    out["limit_down"] = value.limit_down;
    out["indicator"] = optional_json(value.indicator);
}

void to_json(Json& out, const LuldConnectionStatusPayload& value) {
    out = Json::object();
    out["connected"] = value.connected;
}

void to_json(Json& out, const TradeUpdate& value) {
    out = Json::object();
    out["time"] = value.time;
    out["price"] = value.price;
    out["size"] = value.size;
    out["exchange"] = value.exchange;
}

void to_json(Json& out, const SessionStartingPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
}

void to_json(Json& out, const SessionErrorPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["message"] = value.message;
}

void to_json(Json& out, const StreamStatusPayload& value) {
    out = Json::object();
    out["stream"] = value.stream;
    out["available"] = value.available;
    out["code"] = value.code;
    out["message"] = value.message;
}

void to_json(Json& out, const TwsStatusPayload& value) {
    out = Json::object();
    out["state"] = value.state;
    out["code"] = value.code;
    out["message"] = value.message;
}

void to_json(Json& out, const TradingStatusPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["halted"] = value.halted;
}

void to_json(Json& out, const RecordingStatusPayload& value) {
    out = Json::object();
    out["recording"] = value.recording;
    out["path"] = value.path;
    out["message"] = value.message;
}

void to_json(Json& out, const FlowUpdatePayload& value) {
    out = Json::object();
    out["update_count"] = value.update_count;
    out["window"] = value.window;
    out["large_size"] = optional_json(value.flow.large_size);
    out["bids"] = levels_flow_json(value.flow.bids);
    out["asks"] = levels_flow_json(value.flow.asks);
}

void to_json(Json& out, const ViewStatePayload& value) {
    out = Json::object();
    out["luld_enabled"] = value.luld_enabled;
    out["luld_connected"] = value.luld_connected;
    out["halted"] = value.halted;
    out["flow_enabled"] = value.flow_enabled;
    out["recording"] = value.recording;
}

}  // namespace varnholt::gui

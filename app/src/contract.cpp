/*
 * Turns payloads into the JSON the page receives, in two ways. The to_text functions append
 * straight to one string sized beforehand, which avoids building a tree of JSON values; the
 * to_json functions fill a Json object, which the command handlers rely on when they convert a
 * payload. A map column can take either way, so its two writers must agree on keys, order inside
 * arrays and nulls. Key names are plain literals in both, and a misspelt one would compile.
 */
#include "varnholt_gui/contract.hpp"

#include "varnholt_gui/json_text.hpp"

namespace varnholt::gui {

namespace {

// An absent value is written as null instead of leaving the key out, so the reader finds the same
// keys each time. A present value uses the conversion for T, which for CompanyInfoPayload is the
// to_json below.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

void append_levels(std::string& out, const std::vector<AggregatedLevel>& levels) {
    // The callback writes one element and no comma; brackets and separators are left to
    // append_array.
    json_text::append_array(out, levels, [&out](const AggregatedLevel& level) {
        out += R"({"price":)";
        json_text::append(out, level.price);
        out += R"(,"total_size":)";
        json_text::append(out, level.total_size);
        out += R"(,"exchanges":)";
        // Each exchange is a bare two-element array, [first,second], not an object, so position
        // carries the meaning and the order must not change.
        json_text::append_array(out, level.exchanges, [&out](const auto& exchange) {
            out += '[';
            json_text::append(out, exchange.first);
            out += ',';
            json_text::append(out, exchange.second);
            out += ']';
        });
        out += '}';
    });
}

// Venues are objects with named fields here, unlike the exchange pairs in the other overload, so
// the two kinds of level cannot be read by the same code.
void append_levels(std::string& out, const std::vector<flow::LevelFlow>& levels) {
    json_text::append_array(out, levels, [&out](const flow::LevelFlow& level) {
        out += R"({"price":)";
        json_text::append(out, level.price);
        out += R"(,"bought":)";
        json_text::append(out, level.bought);
        out += R"(,"sold":)";
        json_text::append(out, level.sold);
        out += R"(,"change":)";
        json_text::append(out, level.change);
        out += R"(,"large":)";
        json_text::append(out, level.large);
        out += R"(,"venues":)";
        json_text::append_array(out, level.venues, [&out](const flow::VenueFlow& venue) {
            out += R"({"venue":)";
            json_text::append(out, venue.venue);
            out += R"(,"size":)";
            json_text::append(out, venue.size);
            out += R"(,"change":)";
            json_text::append(out, venue.change);
            out += R"(,"large":)";
            json_text::append(out, venue.large);
            out += '}';
        });
        out += '}';
    });
}

// Bytes of a level's text beside its venues, and of a venue's: enough that a
// ladder's text is written without growing its string.
constexpr std::size_t level_text_bytes = 64;
constexpr std::size_t venue_text_bytes = 24;

// Estimates a ladder's text: a level with 3 exchanges counts 64 + 3 * 24 = 136 bytes.
std::size_t text_bytes(const std::vector<AggregatedLevel>& levels) {
    std::size_t bytes = 0;
    for (const auto& level : levels) {
        bytes += level_text_bytes + venue_text_bytes * level.exchanges.size();
    }
    return bytes;
}

}  // namespace

std::string to_text(const DepthUpdatePayload& value) {
    std::string out;
    // The 256 is for the keys and single values around the ladders. With 10 levels a side and 3
    // exchanges each, this reserves 256 + 20 * 136 = 2976 bytes. A low estimate costs a
    // reallocation but does not change the text.
    out.reserve(256 + text_bytes(value.bids) + text_bytes(value.asks));
    // Each literal carries its own punctuation: the first opens the object, and later ones start
    // with the comma that ends the previous value. A field added or moved must keep to this, or
    // the text is no longer valid JSON.
    out += R"({"bids":)";
    append_levels(out, value.bids);
    out += R"(,"asks":)";
    append_levels(out, value.asks);
    out += R"(,"spread":)";
    json_text::append(out, value.spread);
    out += R"(,"best_bid":)";
    json_text::append(out, value.best_bid);
    out += R"(,"best_ask":)";
    json_text::append(out, value.best_ask);
    out += R"(,"update_count":)";
    json_text::append(out, value.update_count);
    out += R"(,"pressure":)";
    json_text::append(out, value.pressure);
    out += R"(,"pressure_z":)";
    json_text::append(out, value.pressure_z);
    out += R"(,"cumulative_delta":)";
    json_text::append(out, value.cumulative_delta);
    out += R"(,"upticks":)";
    json_text::append(out, value.upticks);
    out += R"(,"downticks":)";
    json_text::append(out, value.downticks);
    out += R"(,"total_volume":)";
    json_text::append(out, value.total_volume);
    out += R"(,"vwap":)";
    json_text::append(out, value.vwap);
    out += '}';
    return out;
}

std::string to_text(const TradeUpdate& value) {
    std::string out;
    // A fixed guess is enough, as a trade has four fields and no list.
    out.reserve(96);
    out += R"({"time":)";
    json_text::append(out, value.time);
    out += R"(,"price":)";
    json_text::append(out, value.price);
    out += R"(,"size":)";
    json_text::append(out, value.size);
    out += R"(,"exchange":)";
    json_text::append(out, value.exchange);
    out += '}';
    return out;
}

std::string to_text(const FlowUpdatePayload& value) {
    std::string out;
    // Allows 128 bytes for each level without counting its venues: 10 bids and 10 asks give 256 +
    // 20 * 128 = 2816. Levels with many venues may make the string grow.
    out.reserve(256 + level_text_bytes * 2 * (value.flow.bids.size() + value.flow.asks.size()));
    out += R"({"update_count":)";
    json_text::append(out, value.update_count);
    out += R"(,"window":)";
    json_text::append(out, value.window);
    out += R"(,"large_size":)";
    // Fields of the nested flow are written at the top level, beside update_count and window; the
    // page sees no "flow" object.
    json_text::append(out, value.flow.large_size);
    out += R"(,"bids":)";
    append_levels(out, value.flow.bids);
    out += R"(,"asks":)";
    append_levels(out, value.flow.asks);
    out += '}';
    return out;
}

// Has to give the same structure as the to_json overload for this payload; change the two
// together.
std::string to_text(const MapColumnPayload& value) {
    std::string out;
    out.reserve(192 + 24 * value.levels.size() + 48 * value.trades.size());
    out += R"({"t":)";
    json_text::append(out, value.t);
    out += R"(,"ms":)";
    json_text::append(out, value.ms);
    out += R"(,"step":)";
    json_text::append(out, value.step);
    out += R"(,"bid":)";
    json_text::append(out, value.bid);
    out += R"(,"ask":)";
    json_text::append(out, value.ask);
    out += R"(,"levels":[)";
    // Pairs are flattened to keep the text short: levels (10, 5) and (11, 7) become [10,5,11,7],
    // and the reader steps by two. The comma goes before each pair but the first, so an empty list
    // gives [].
    for (std::size_t i = 0; i < value.levels.size(); ++i) {
        if (i > 0) out += ',';
        json_text::append(out, value.levels[i].first);
        out += ',';
        json_text::append(out, value.levels[i].second);
    }
    out += R"(],"trades":[)";
    // Flattened like the levels but in steps of four: price, bought, sold, unknown. A fifth value
    // would shift all later trades for a reader that still steps by four.
    for (std::size_t i = 0; i < value.trades.size(); ++i) {
        const MapTradedPayload& t = value.trades[i];
        if (i > 0) out += ',';
        json_text::append(out, t.price);
        out += ',';
        json_text::append(out, t.bought);
        out += ',';
        json_text::append(out, t.sold);
        out += ',';
        json_text::append(out, t.unknown);
    }
    out += R"(],"gap":)";
    json_text::append(out, value.gap);
    out += R"(,"halted":)";
    json_text::append(out, value.halted);
    out += R"(,"luld":)";
    // Either a two-element array, first then second, or null; the key is written in both cases.
    if (value.luld) {
        out += '[';
        json_text::append(out, value.luld->first);
        out += ',';
        json_text::append(out, value.luld->second);
        out += ']';
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

// Like the overloads that follow, it first replaces out with an empty object, so a reused Json
// keeps no old keys.
void to_json(Json& out, const CompanyInfoPayload& value) {
    out = Json::object();
    out["long_name"] = value.long_name;
    out["industry"] = value.industry;
    out["category"] = value.category;
}

// Filled by get_state_command. symbol and company_info are optional and become null when absent.
void to_json(Json& out, const StatePayload& value) {
    out = Json::object();
    out["symbol"] = optional_json(value.symbol);
    out["connected"] = value.connected;
    out["starting"] = value.starting;
    out["depth"] = value.depth;
    out["ibkr_rows"] = value.ibkr_rows;
    out["company_info"] = optional_json(value.company_info);
    out["stats_visible"] = value.stats_visible;
    out["always_on_top"] = value.always_on_top;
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
    // The one value here that may be absent; the symbol and both limits are written as they are.
    out["indicator"] = optional_json(value.indicator);
}

void to_json(Json& out, const LuldConnectionStatusPayload& value) {
    out = Json::object();
    out["connected"] = value.connected;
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

// The kind is written whether or not halted is true, so a reader should look at halted first.
void to_json(Json& out, const TradingStatusPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["halted"] = value.halted;
    out["kind"] = value.kind;
}

// All three keys are present whether recording is on or off.
void to_json(Json& out, const RecordingStatusPayload& value) {
    out = Json::object();
    out["recording"] = value.recording;
    out["path"] = value.path;
    out["message"] = value.message;
}

void to_json(Json& out, const ViewStatePayload& value) {
    out = Json::object();
    out["luld_enabled"] = value.luld_enabled;
    out["luld_connected"] = value.luld_connected;
    out["halted"] = value.halted;
    out["halt_kind"] = value.halt_kind;
    out["flow_enabled"] = value.flow_enabled;
    out["recording"] = value.recording;
    out["map_enabled"] = value.map_enabled;
    // Null when there is no notice to show.
    out["command_line_notice"] = optional_json(value.command_line_notice);
    out["sound_enabled"] = value.sound_enabled;
    out["alert_levels"] = value.alert_levels;
    out["alerts"] = value.alerts;
}

void to_json(Json& out, const AlertPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["kind"] = value.kind;
    out["title"] = value.title;
    out["body"] = value.body;
    out["time"] = value.time;
}

void to_json(Json& out, const AlertLevelsPayload& value) {
    out = Json::object();
    out["symbol"] = value.symbol;
    out["levels"] = value.levels;
}

// Builds the column as a Json value for use inside MapHistoryPayload, with the same flat arrays as
// the text writer.
void to_json(Json& out, const MapColumnPayload& value) {
    out = Json::object();
    out["t"] = value.t;
    out["ms"] = value.ms;
    out["step"] = value.step;
    out["bid"] = optional_json(value.bid);
    out["ask"] = optional_json(value.ask);
    Json levels = Json::array();
    // Json has no reserve of its own, so the underlying array is reached through get_ref. That
    // works because levels was made an array just before; on a null value get_ref would throw.
    // Twice the size, since each level adds two elements.
    levels.get_ref<Json::array_t&>().reserve(2 * value.levels.size());
    for (const auto& [price, size] : value.levels) {
        levels.push_back(price);
        levels.push_back(size);
    }
    out["levels"] = std::move(levels);
    Json trades = Json::array();
    // Four elements for each trade, in the order the text writer uses.
    trades.get_ref<Json::array_t&>().reserve(4 * value.trades.size());
    for (const MapTradedPayload& t : value.trades) {
        trades.push_back(t.price);
        trades.push_back(t.bought);
        trades.push_back(t.sold);
        trades.push_back(t.unknown);
    }
    out["trades"] = std::move(trades);
    out["gap"] = value.gap;
    out["halted"] = value.halted;
    // Json(nullptr) gives both arms of the conditional the same type.
    out["luld"] = value.luld ? Json::array({value.luld->first, value.luld->second}) : Json(nullptr);
}

void to_json(Json& out, const MapHistoryPayload& value) {
    out = Json::object();
    out["column_ms"] = value.column_ms;
    Json columns = Json::array();
    columns.get_ref<Json::array_t&>().reserve(value.columns.size());
    for (const MapColumnPayload& column : value.columns) {
        // emplace_back adds a null element and returns a reference to it, which to_json fills in
        // place without a temporary. The reference is not kept past this statement, so later
        // additions cannot leave it dangling.
        to_json(columns.emplace_back(), column);
    }
    out["columns"] = std::move(columns);
}

}  // namespace varnholt::gui

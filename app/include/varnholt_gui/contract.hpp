#pragma once
// The JSON records exchanged with the page. Keys are written in the order
// below; doubles in shortest round-trip form (15.0 keeps its point), non-finite
// numbers and absent optionals as null.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"
#include "varnholt/ibkr/records.hpp"
#include "varnholt/luld/message.hpp"

namespace varnholt::gui {

using Json = nlohmann::ordered_json;

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    friend bool operator==(const CompanyInfoPayload&, const CompanyInfoPayload&) = default;
};

struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    // A session start is under way and has not answered yet (connection-status or
    // session-error): a page loaded meanwhile shows it connecting, not the old session.
    bool starting = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
};

struct DepthUpdatePayload {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cumulative_delta = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;
    std::int32_t ibkr_rows = 0;
};

// The band as the feed gave it.
using LuldUpdatePayload = luld::Band;

struct LuldConnectionStatusPayload {
    bool connected = false;
};

// The events below tell the page what the six events above cannot: that a
// session is starting, failed or ended, and why part of the data is missing.

// A session start began; the previous session is fully stopped and none of its
// events follow this one.
struct SessionStartingPayload {
    std::string symbol;
};

// A session start failed, or a running session ended for a reason.
struct SessionErrorPayload {
    std::string symbol;
    std::string message;
};

// One stream of the running session stopped delivering, or delivers again.
struct StreamStatusPayload {
    std::string stream;  // "depth", "trades" or "volume"
    bool available = false;
    std::int32_t code = 0;
    std::string message;
};

// TWS's own link to IB and its data farms.
struct TwsStatusPayload {
    std::string state;  // "ok", "degraded" or "lost"
    std::int32_t code = 0;
    std::string message;
};

// The trading-status event: a halt started, changed its kind or ended.
// kind: "halted" (a general halt), "paused" (the LULD pause) or "none".
struct TradingStatusPayload {
    std::string symbol;
    bool halted = false;
    std::string kind = "none";
};

// The `recording-status` event: recording started, could not start (`message`
// says why), or stopped (by the trader, or by itself when the disk is full or too
// slow: `message` says why).
struct RecordingStatusPayload {
    bool recording = false;
    std::string path;     // the file being (or last) written, empty when none
    std::string message;  // why recording stopped by itself or could not start, in a trader's words; else empty
};

// The flow-update event, sent only while the Flow box is on: the order flow of
// the levels of the depth-update sent right after it, in the same page call
// (same update_count), or, while the book stands still, of the levels shown,
// again, when traded volume or a venue mark changed (every change then 0).
//   {"update_count":N,"window":60,"large_size":300.0,
//    "bids":[{"price":10.0,"bought":0,"sold":1200,"change":-300,"large":false,
//             "venues":[{"venue":"ARCA","size":200,"change":-300,"large":false}]}],
//    "asks":[...]}
// Levels are those of the depth-update, in its order. bought / sold: volume
// traded at the price over the last `window` seconds at or above the best ask
// (bought) or at or below the best bid (sold) at the time of the trade, between
// the two by the tick rule. change: the level's total size since the previous
// refresh, null when not known (first refresh, or the price was not shown).
// venues: those that pulled (change < 0) or stacked (change > 0) at the level
// over the last 3 s, or whose size is large; size 0: the venue left the level.
// large_size: K times the median level size (null without levels); a level or
// venue at or above it is large.
struct FlowUpdatePayload {
    std::uint64_t update_count = 0;
    std::uint32_t window = 60;
    flow::FlowView flow;
};

// The `alert` event: one alert as the desktop notification shows it, for the
// window's alert line. kind: "level", "halt", "luld", "print" or "connection";
// time: when it fired, ms since the epoch. A burst of one kind within a second
// comes as one, its body saying how many ("5 prints of 10,000+ shares; ...").
struct AlertPayload {
    std::string symbol;
    std::string kind;
    std::string title;
    std::string body;
    std::int64_t time = 0;

    friend bool operator==(const AlertPayload&, const AlertPayload&) = default;
};

// The `alert-levels` event and toggle_price_alert's result: the price levels
// set for the running symbol, ascending, until they fire or the symbol changes.
struct AlertLevelsPayload {
    std::string symbol;
    std::vector<double> levels;

    friend bool operator==(const AlertLevelsPayload&, const AlertLevelsPayload&) = default;
};

// Result of get_view_state: what a freshly loaded page needs beyond get_state.
struct ViewStatePayload {
    bool luld_enabled = false;
    bool luld_connected = false;
    bool halted = false;
    bool flow_enabled = false;
    bool recording = false;
    bool map_enabled = false;
    // Why the command line was ignored, until the first session start (the
    // symbol set); absent otherwise.
    std::optional<std::string> command_line_notice;
    // The Sound box, the price levels set and the latest alerts (at most five,
    // newest first), so a reloaded page shows them again.
    bool sound_enabled = true;
    std::vector<double> alert_levels;
    std::vector<AlertPayload> alerts;
    // As trading-status's kind; written right after `halted`.
    std::string halt_kind = "none";
};

// Volume traded at one price in a map column, by who started the trades.
struct MapTradedPayload {
    double price = 0.0;
    std::int64_t bought = 0;
    std::int64_t sold = 0;
    std::int64_t unknown = 0;  // the side could not be told
};

// One column of the map: a map-column event (one a refresh of the ladder while
// the Map box is on and a session runs) or one of map_history's columns.
//   {"t":1765809000100,"ms":100,"step":0.01,"bid":187.23,"ask":187.25,
//    "levels":[187.22,300,187.23,1200,187.25,800],"trades":[187.25,200,0,0],
//    "gap":false,"halted":false,"luld":[178.0,196.5]}
// t: the column's end, ms since the epoch (UTC); ms: its length. step: the
// price step, 0.01 at a mid from $1 up, 0.0001 below. levels: flat price,
// resting size (both sides and all venues summed), lowest price first, only
// levels present. trades: flat price, shares bought, sold, side unknown. A gap
// column held no book (before the first, across a reset, a halt, a gap in the
// stream): no levels, no trades, no best prices. luld: the band when known.
struct MapColumnPayload {
    std::int64_t t = 0;
    std::int64_t ms = 100;
    double step = 0.01;
    std::optional<double> bid;
    std::optional<double> ask;
    std::vector<std::pair<double, std::int64_t>> levels;
    std::vector<MapTradedPayload> trades;
    bool gap = false;
    bool halted = false;
    std::optional<std::pair<double, double>> luld;  // lower, upper
};

// Result of map_history: the columns asked for, oldest first, each with its own
// length (older history is kept at a second a column at the finest).
struct MapHistoryPayload {
    std::int64_t column_ms = 100;
    std::vector<MapColumnPayload> columns;
};

void to_json(Json& out, const CompanyInfoPayload& value);
void to_json(Json& out, const StatePayload& value);
void to_json(Json& out, const ConnectionStatusPayload& value);
void to_json(Json& out, const LuldUpdatePayload& value);
void to_json(Json& out, const LuldConnectionStatusPayload& value);
void to_json(Json& out, const SessionStartingPayload& value);
void to_json(Json& out, const SessionErrorPayload& value);
void to_json(Json& out, const StreamStatusPayload& value);
void to_json(Json& out, const TwsStatusPayload& value);
void to_json(Json& out, const TradingStatusPayload& value);
void to_json(Json& out, const RecordingStatusPayload& value);
void to_json(Json& out, const AlertPayload& value);
void to_json(Json& out, const AlertLevelsPayload& value);
void to_json(Json& out, const ViewStatePayload& value);
void to_json(Json& out, const MapColumnPayload& value);
void to_json(Json& out, const MapHistoryPayload& value);

// The events sent many times a second are written straight as text, in the
// same form (json_text.hpp).
std::string to_text(const DepthUpdatePayload& value);
std::string to_text(const TradeUpdate& value);
std::string to_text(const FlowUpdatePayload& value);
std::string to_text(const MapColumnPayload& value);

// The compact JSON text of a record, as emitted to the page. Text from TWS or
// the feed is not always UTF-8 (venue codes, company names): invalid bytes
// become U+FFFD instead of failing the whole event.
template <class T>
std::string to_text(const T& value) {
    Json json;
    to_json(json, value);
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Event names.
namespace events {
inline constexpr const char* depth_update = "depth-update";
inline constexpr const char* trade_update = "trade-update";
inline constexpr const char* company_info = "company-info";
inline constexpr const char* connection_status = "connection-status";
inline constexpr const char* luld_update = "luld-update";
inline constexpr const char* luld_connection_status = "luld-connection-status";
inline constexpr const char* session_starting = "session-starting";
inline constexpr const char* session_error = "session-error";
inline constexpr const char* stream_status = "stream-status";
inline constexpr const char* tws_status = "tws-status";
inline constexpr const char* trading_status = "trading-status";
inline constexpr const char* flow_update = "flow-update";
inline constexpr const char* recording_status = "recording-status";
inline constexpr const char* map_column = "map-column";
inline constexpr const char* alert = "alert";
inline constexpr const char* alert_levels = "alert-levels";
}  // namespace events

}  // namespace varnholt::gui

/*
 * Parses the feed's JSON text into typed messages, builds the JSON texts sent back, and decides
 * whether a received band is usable. Parsing does not throw on malformed input: unrecognised
 * messages become a default `FeedMessage`, and limits missing from a band's data become zero,
 * which `band_fault` then rejects.
 */
#include "varnholt/luld/message.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace varnholt::luld {

namespace {

// nlohmann::json (not ordered_json): its objects keep members sorted by name,
// which is the order the feed expects.
using SortedJson = nlohmann::json;

std::string compact(const SortedJson& json) {
    // A symbol that is not valid UTF-8 must not throw here; replace bad bytes.
    return json.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

// A number sent as a string, such as "12.5", counts as missing and gives 0.0.
double number_or_zero(const SortedJson& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

Band band_of(const SortedJson& data) {
    Band band;
    if (!data.is_object()) {
        return band;
    }
    if (const auto it = data.find("symbol"); it != data.end() && it->is_string()) {
        band.symbol = it->get<std::string>();
    }
    band.limit_up = number_or_zero(data, "limit_up");
    band.limit_down = number_or_zero(data, "limit_down");
    if (const auto it = data.find("indicator"); it != data.end() && it->is_string()) {
        band.indicator = it->get<std::string>();
    }
    return band;
}

}  // namespace

FeedMessage parse_feed_message(std::string_view text) {
    const auto json = SortedJson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {  // also covers a parse failure (discarded value)
        return {};
    }
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string()) {
        return {};
    }
    // This reference points into `json`, so it must not outlive it.
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Luld") {
        const auto data = json.find("data");
        if (data == json.end()) {
            return {};
        }
        // Data of the wrong type still yields a band message, leaving `band_fault` to judge it; a
        // missing "data" member does not.
        return {MessageKind::band, band_of(*data)};
    }
    if (name == "Ping") {
        return {MessageKind::ping, {}};
    }
    return {};
}

// For the symbol XYZ this gives {"action":"subscribe","symbol":"XYZ"}.
std::string subscribe_message(std::string_view symbol) {
    return compact(SortedJson{{"action", "subscribe"}, {"symbol", std::string(symbol)}});
}

std::string pong_message() { return compact(SortedJson{{"action", "pong"}}); }

// The first failing check decides: a band for another symbol is reported as such even if its
// limits are bad too.
BandFault band_fault(const Band& band, std::string_view symbol) {
    if (band.symbol.empty()) {
        return BandFault::no_symbol;
    }
    // Folds ASCII letters only, independent of the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size check must come first, since `std::equal` reads as many characters from `symbol` as
    // `band.symbol` has.
    const bool same = band.symbol.size() == symbol.size() &&
                      std::equal(band.symbol.begin(), band.symbol.end(), symbol.begin(),
                                 [&](char a, char b) { return lower(a) == lower(b); });
    if (!same) {
        return BandFault::other_symbol;
    }
    // Infinity passes a plain comparison with zero, hence the finiteness test.
    const auto positive = [](double limit) { return std::isfinite(limit) && limit > 0.0; };
    if (!positive(band.limit_up) || !positive(band.limit_down)) {
        return BandFault::limits_not_positive;
    }
    // Equal limits are rejected too: 10.0 and 10.0 count as crossed.
    if (!(band.limit_down < band.limit_up)) {
        return BandFault::limits_crossed;
    }
    return BandFault::none;
}

bool is_band_for(const Band& band, std::string_view symbol) { return band_fault(band, symbol) == BandFault::none; }

}  // namespace varnholt::luld

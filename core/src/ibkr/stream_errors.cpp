/*
 * Turns a TWS error code and text into one line for the trader, and words the message for a stream
 * that works again. An error is matched against a table from top to bottom by code, stream and a
 * piece of TWS's text. The chosen template is filled with the symbol and the stream's names, and
 * the code follows in parentheses. A code without a row gets a template that quotes TWS. No state
 * is kept between calls.
 */
#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "varnholt/ibkr/link.hpp"

namespace varnholt::ibkr {

namespace {

// What the trader calls the stream, and its request.
std::string_view stream_name(StreamKind stream) {
    switch (stream) {
        case StreamKind::depth: return "Market depth";
        case StreamKind::trades: return "Time and sales";
        case StreamKind::volume: return "Volume and VWAP";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new stream kind is not handled.
    return "Market data";
}

std::string_view request_name(StreamKind stream) {
    switch (stream) {
        case StreamKind::depth: return "market-depth";
        case StreamKind::trades: return "time-and-sales";
        case StreamKind::volume: return "market-data";
    }
    return "market-data";
}

// First match wins. In `text`: {0} symbol, {1} stream name, {2} request name, {3} TWS's text.
struct Wording {
    std::int32_t code;
    // Empty lets the row match every stream.
    std::optional<StreamKind> only;  // the row applies to this stream alone
    std::string_view tws_says;       // the row applies when TWS's text contains this (case-insensitive)
    std::string_view text;
};

// Where a code has two rows, the narrower must stand first. Code 354 for depth takes the first
// row; for trades it skips that row and takes the second. Plain 200 placed above the "ambiguous"
// row would hide it.
constexpr Wording wordings[] = {
    {354, StreamKind::depth, {}, "No market-depth permission for {0}"},
    {354, {}, {}, "{1} unavailable for {0}: no market-data permission"},
    {10168, {}, {}, "{1} unavailable for {0}: no market-data permission and delayed data is off"},
    {10186, {}, {}, "{1} unavailable for {0}: no market-data permission and delayed data is off"},
    {10197, {}, {}, "{1} unavailable for {0}: market data is in use by another TWS login"},
    {10089, {}, {}, "{1} unavailable for {0}: it needs an additional market-data subscription for the API"},
    {309, {}, {}, "Too many market-depth requests at TWS"},
    {10092, {}, {}, "Market depth is not offered for {0} on this exchange"},
    {200, {}, "ambiguous", "Ambiguous symbol {0}"},
    {200, {}, {}, "Unknown symbol {0}"},
    {316, {}, {}, "Market depth for {0} halted by TWS"},
    {321, {}, {}, "TWS rejected the {2} request for {0}"},
    {322, {}, {}, "TWS could not process the {2} request for {0}"},
    {101, {}, {}, "Too many market-data lines at TWS"},
    {102, {}, {}, "TWS refused the {2} request for {0}: duplicate request id"},
    {10190, {}, {}, "Too many tick-by-tick requests at TWS"},
};

// The only text with {3}: a code that has a row does not show TWS's own words.
constexpr std::string_view fallback = "{1} unavailable for {0}: {3}";

bool contains_nocase(std::string_view haystack, std::string_view needle) {
    // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.end();
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string describe_stream_error(StreamKind stream, std::string_view symbol, std::int32_t code,
                                  std::string_view tws_message) {
    std::string_view text = fallback;
    for (const auto& w : wordings) {
        if (w.code != code || (w.only && *w.only != stream)) continue;
        if (!w.tws_says.empty() && !contains_nocase(tws_message, w.tws_says)) continue;
        text = w.text;
        break;
    }
    std::string_view said = trimmed(tws_message);
    // Covers a TWS text that is empty or all whitespace, which would leave nothing after the
    // fallback's colon.
    if (said.empty()) said = "TWS error";
    // The template is picked at run time, hence fmt::runtime; arguments it does not use are
    // ignored. Code 10197 for trades in XYZ gives "Time and sales unavailable for XYZ: market data
    // is in use by another TWS login (10197)".
    return fmt::format("{} ({})",
                       fmt::format(fmt::runtime(text), symbol, stream_name(stream), request_name(stream), said), code);
}

std::string describe_stream_available(StreamKind stream, std::string_view symbol) {
    return fmt::format("{} for {} available again", stream_name(stream), symbol);
}

}  // namespace varnholt::ibkr

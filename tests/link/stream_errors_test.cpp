// What the trader reads when TWS ends or pauses one of the session's streams, and
// which TWS codes end a stream at all.
#include <gtest/gtest.h>

#include "varnholt/ibkr/link.hpp"

namespace varnholt::ibkr {
namespace {

// Pins the exact sentence for a stream, code and TWS text, so rewording any message in
// describe_stream_error means changing the matching row here. The symbol is ABAT throughout.
TEST(StreamErrors, TraderWords) {
    // One row is one call and its expected result. The code alone does not identify a row: 354 is
    // worded differently for depth and for trades, and 200 appears with different TWS texts.
    struct Case {
        StreamKind stream;
        std::int32_t code;
        // Raw text as passed in, including stray whitespace or nothing at all.
        const char* tws;
        const char* words;
    };
    // Each expected sentence ends with the code in parentheses. Code 200 is split by TWS's text:
    // "Ambiguous" in it gives "Ambiguous symbol ABAT (200)", while "No security definition" gives
    // "Unknown symbol ABAT (200)". Messages about TWS limits (309, 101, 10190) leave the symbol
    // out. For an unlisted code such as 12345, the text is trimmed and placed after the stream's
    // "unavailable" phrase, and an empty text becomes "TWS error".
    const Case cases[] = {
        {StreamKind::depth, 354, "Requested market data is not subscribed.", "No market-depth permission for ABAT (354)"},
        {StreamKind::trades, 354, "Requested market data is not subscribed.",
         "Time and sales unavailable for ABAT: no market-data permission (354)"},
        {StreamKind::volume, 354, "Not subscribed", "Volume and VWAP unavailable for ABAT: no market-data permission (354)"},
        {StreamKind::depth, 309, "Max number (3) of market depth requests has been reached",
         "Too many market-depth requests at TWS (309)"},
        {StreamKind::depth, 10092, "Deep market data is not supported for this combination of security type/exchange",
         "Market depth is not offered for ABAT on this exchange (10092)"},
        {StreamKind::depth, 200, "No security definition has been found for the request", "Unknown symbol ABAT (200)"},
        {StreamKind::trades, 200, "No security definition has been found for the request", "Unknown symbol ABAT (200)"},
        {StreamKind::depth, 200, "The contract description specified for ABAT is Ambiguous", "Ambiguous symbol ABAT (200)"},
        {StreamKind::depth, 316, "Market depth data has been HALTED. Please re-subscribe.",
         "Market depth for ABAT halted by TWS (316)"},
        {StreamKind::depth, 321, "Error validating request.-'bX' : cause - Invalid ticker action",
         "TWS rejected the market-depth request for ABAT (321)"},
        {StreamKind::trades, 322, "Error processing request", "TWS could not process the time-and-sales request for ABAT (322)"},
        {StreamKind::volume, 10168, "Requested market data is not subscribed. Delayed market data is not enabled.",
         "Volume and VWAP unavailable for ABAT: no market-data permission and delayed data is off (10168)"},
        {StreamKind::depth, 10186, "Requested market data is not subscribed. Delayed market data is not enabled.",
         "Market depth unavailable for ABAT: no market-data permission and delayed data is off (10186)"},
        {StreamKind::trades, 10197, "No market data during competing session",
         "Time and sales unavailable for ABAT: market data is in use by another TWS login (10197)"},
        {StreamKind::volume, 10089, "Requested market data requires additional subscription for API.",
         "Volume and VWAP unavailable for ABAT: it needs an additional market-data subscription for the API (10089)"},
        {StreamKind::depth, 101, "Max number of tickers has been reached.", "Too many market-data lines at TWS (101)"},
        {StreamKind::trades, 10190, "Max number of tick-by-tick requests has been reached.",
         "Too many tick-by-tick requests at TWS (10190)"},
        // Codes without wording of their own keep TWS's text.
        {StreamKind::trades, 12345, "  Something new from TWS \n", "Time and sales unavailable for ABAT: Something new from TWS (12345)"},
        {StreamKind::depth, 12345, "", "Market depth unavailable for ABAT: TWS error (12345)"},
        // TWS's text is data, never a format string.
        {StreamKind::volume, 12345, "{} {0} {:x}", "Volume and VWAP unavailable for ABAT: {} {0} {:x} (12345)"},
    };
    for (const auto& c : cases) {
        // All rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE(c.words);
        EXPECT_EQ(describe_stream_error(c.stream, "ABAT", c.code, c.tws), c.words);
    }
    // The recovery message takes no code, and its subject follows the stream kind just as the
    // error wording does.
    EXPECT_EQ(describe_stream_available(StreamKind::depth, "ABAT"), "Market depth for ABAT available again");
    EXPECT_EQ(describe_stream_available(StreamKind::trades, "ABAT"), "Time and sales for ABAT available again");
}

// Having wording and ending a stream are separate decisions: 10089 has its own sentence in the
// table above, yet must leave the stream running.
TEST(StreamErrors, OnlyNonAdvisoryCodesEndAStream) {
    struct Case {
        std::int32_t code;
        bool ends;
    };
    // The rows 2099, 2100, 2199 and 2200 fix the edges of the advisory range: 2100 and 2199 keep
    // the stream, their outer neighbours end it. An unfamiliar code, 12345, ends it too, so a new
    // advisory code outside that range has to be exempted explicitly.
    const Case cases[] = {
        {354, true},   {309, true},    {10092, true}, {200, true},   {316, true},    {321, true},  {322, true},
        {10168, true}, {10186, true},  {10197, true}, {101, true},   {12345, true},  {2099, true}, {2200, true},
        {317, false},  {2100, false},  {2152, false}, {2199, false}, {10089, false}, {10090, false},
        {10091, false}, {10167, false}, {client_decode_error_code, false},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop continue after a mismatch, so one run can report several codes,
        // each named by this trace.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ends_stream(c.code), c.ends);
    }
}

}  // namespace
}  // namespace varnholt::ibkr

// The request decoders (what the simulator reads) against the request encoders (what
// the client sends): every request read back at every server version, the version
// gate of REQ_CONTRACT_DATA, other clients' spellings, bad requests, the handshake.
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "support/frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace varnholt::ibkr;

using varnholt::testing::nul;
using varnholt::testing::payload_of;

// Overrides three fields of stock_contract and leaves the others at its defaults. A contract with
// its own exchange, primary exchange and conId shows up a decoder that drops or swaps one of them,
// which the default contract could hide.
Contract contract(std::string symbol, std::string exchange, std::string primary, int32_t con_id) {
    Contract c = stock_contract(std::move(symbol));
    c.exchange = std::move(exchange);
    c.primary_exchange = std::move(primary);
    c.con_id = con_id;
    return c;
}

using Decodes = std::function<bool(wire::FieldReader&, int32_t)>;

// True when the decoder gives back exactly `want`.
template <class T, class Decode>
Decodes gives(T want, Decode decode) {
    // want and decode are captured by value because the returned function is stored in the case
    // table and runs after gives has returned. has_value is tested before the dereference, so a
    // refused request gives false.
    return [want, decode](wire::FieldReader& r, int32_t version) {
        auto got = decode(r, version);
        return got.has_value() && *got == want;
    };
}

// Takes each message through encode, decode and compare. The checks cover different faults: the
// message id, the decoded value, a reader without error, and no field left over.
TEST(RequestDecoders, EveryRequestReadsBackWhatItsEncoderWroteAtEveryServerVersion) {
    const Contract x = stock_contract("X");
    const Contract aapl = contract("AAPL", "ISLAND", "NASDAQ", 265598);
    struct Case {
        const char* name;
        int32_t msg_id;
        // Takes the server version because one of the encoders changes its layout with it; the
        // others ignore the argument.
        std::function<std::string(int32_t)> encode;
        Decodes decodes;
    };
    // Fits decoders that take only the reader into the two-argument Decodes signature by dropping
    // the version. The decoder is copied into the inner lambda, since the parameter is gone by the
    // time the case runs.
    auto any_version = [](auto decode) { return [decode](wire::FieldReader& r, int32_t) { return decode(r); }; };
    // Messages with optional parts appear twice: once near the defaults with x, and once with aapl
    // and the flags or counts changed. The [&] lambdas refer to x and aapl, which outlive the loop
    // below.
    const std::vector<Case> cases = {
        {"START_API", msg::out::start_api, [](int32_t) { return msg::encode_start_api(17); },
         gives(msg::StartApi{17}, any_version(msg::decode_start_api))},
        {"REQ_CONTRACT_DATA", msg::out::req_contract_data,
         [&](int32_t v) { return msg::encode_req_contract_data(5001, x, v); },
         gives(msg::ReqContractData{5001, x},
               [](wire::FieldReader& r, int32_t v) { return msg::decode_req_contract_data(r, v); })},
        {"REQ_CONTRACT_DATA with a conId and a primary exchange", msg::out::req_contract_data,
         [&](int32_t v) { return msg::encode_req_contract_data(7, aapl, v); },
         gives(msg::ReqContractData{7, aapl},
               [](wire::FieldReader& r, int32_t v) { return msg::decode_req_contract_data(r, v); })},
        {"REQ_CURRENT_TIME", msg::out::req_current_time, [](int32_t) { return msg::encode_req_current_time(); },
         [](wire::FieldReader& r, int32_t) { return msg::decode_req_current_time(r); }},
        {"REQ_MKT_DATA", msg::out::req_mkt_data, [&](int32_t) { return msg::encode_req_mkt_data(5002, x, "233", false, false); },
         gives(msg::ReqMktData{5002, x, "233", false, false}, any_version(msg::decode_req_mkt_data))},
        {"REQ_MKT_DATA snapshot", msg::out::req_mkt_data,
         [&](int32_t) { return msg::encode_req_mkt_data(8, aapl, "", true, true); },
         gives(msg::ReqMktData{8, aapl, "", true, true}, any_version(msg::decode_req_mkt_data))},
        {"CANCEL_MKT_DATA", msg::out::cancel_mkt_data, [](int32_t) { return msg::encode_cancel_mkt_data(5002); },
         gives(msg::CancelMktData{5002}, any_version(msg::decode_cancel_mkt_data))},
        {"REQ_MKT_DEPTH smart", msg::out::req_mkt_depth,
         [&](int32_t) { return msg::encode_req_mkt_depth(5003, x, 20, true); },
         gives(msg::ReqMktDepth{5003, x, 20, true}, any_version(msg::decode_req_mkt_depth))},
        {"REQ_MKT_DEPTH one venue", msg::out::req_mkt_depth,
         [&](int32_t) { return msg::encode_req_mkt_depth(9, aapl, 5, false); },
         gives(msg::ReqMktDepth{9, aapl, 5, false}, any_version(msg::decode_req_mkt_depth))},
        {"CANCEL_MKT_DEPTH smart", msg::out::cancel_mkt_depth,
         [](int32_t) { return msg::encode_cancel_mkt_depth(5003, true); },
         gives(msg::CancelMktDepth{5003, true}, any_version(msg::decode_cancel_mkt_depth))},
        {"CANCEL_MKT_DEPTH one venue", msg::out::cancel_mkt_depth,
         [](int32_t) { return msg::encode_cancel_mkt_depth(9, false); },
         gives(msg::CancelMktDepth{9, false}, any_version(msg::decode_cancel_mkt_depth))},
        {"REQ_TICK_BY_TICK", msg::out::req_tick_by_tick,
         [&](int32_t) { return msg::encode_req_tick_by_tick(5004, x, "AllLast", 0, false); },
         gives(msg::ReqTickByTick{5004, x, "AllLast", 0, false}, any_version(msg::decode_req_tick_by_tick))},
        {"REQ_TICK_BY_TICK with history", msg::out::req_tick_by_tick,
         [&](int32_t) { return msg::encode_req_tick_by_tick(10, aapl, "BidAsk", 100, true); },
         gives(msg::ReqTickByTick{10, aapl, "BidAsk", 100, true}, any_version(msg::decode_req_tick_by_tick))},
        {"CANCEL_TICK_BY_TICK", msg::out::cancel_tick_by_tick,
         [](int32_t) { return msg::encode_cancel_tick_by_tick(5004); },
         gives(msg::CancelTickByTick{5004}, any_version(msg::decode_cancel_tick_by_tick))},
    };
    for (const auto& c : cases) {
        // Both ends are included. Encoder and decoder get the same v, so a layout change on one
        // side only would fail from the version where it starts.
        for (int32_t v = wire::min_server_version; v <= wire::max_server_version; ++v) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << v);
            const std::string payload = payload_of(c.encode(v));
            wire::FieldReader r(payload);
            // The message id is read here because the decoders begin with the field after it.
            // Calling one on an untouched payload would shift all its fields by one.
            EXPECT_EQ(r.i32("msgId"), c.msg_id);
            EXPECT_TRUE(c.decodes(r, v)) << r.error();
            EXPECT_TRUE(r.ok()) << r.error();
            // A decoder that reads too few fields can still return an equal value, for instance
            // when it ignores a trailing field. Only the leftover check catches that.
            EXPECT_TRUE(r.at_end()) << "fields left after field " << r.field_index();
        }
    }
}

// Encodes at one version and decodes at another to pin where the layout changes. Between 175 and
// 176 the request gains issuerId, so the two sides must agree on the version.
TEST(RequestDecoders, ContractDetailsRequestIsReadInTheLayoutOfItsVersion) {
    const Contract x = stock_contract("X");
    struct Case {
        int32_t encoded_at;
        int32_t decoded_at;
        bool decodes;
        bool exact;  // nothing left over
    };
    // With 176 read as 175 the contract decodes and one field remains, so decodes is true and
    // exact false. With 175 read as 176 the reader runs out at issuerId, so both are false. The
    // pairs 164 and 200 repeat this at the ends of the range.
    const std::vector<Case> cases = {
        {175, 175, true, true},
        {176, 176, true, true},
        {176, 175, true, false},  // issuerId left unread
        {175, 176, false, false},  // issuerId missing
        {164, 200, false, false},
        {200, 164, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "encoded at " << c.encoded_at << ", decoded at " << c.decoded_at);
        const std::string payload = payload_of(msg::encode_req_contract_data(5001, x, c.encoded_at));
        wire::FieldReader r(payload);
        // Steps over the message id, which the decoder does not read.
        r.skip();
        const auto q = msg::decode_req_contract_data(r, c.decoded_at);
        EXPECT_EQ(q.has_value(), c.decodes) << r.error();
        if (q) {
            // Holds for the 176 to 175 case too: the fields both versions share come before
            // issuerId, so leaving it unread does not disturb them.
            EXPECT_EQ(*q, (msg::ReqContractData{5001, x}));
        }
        // Both parts are needed. A read that fails for want of a field may stand at the end of the
        // payload, and must not count as exact.
        EXPECT_EQ(r.ok() && r.at_end(), c.exact);
        if (!c.decodes) {
            // The error has to name the missing field, which proves that the decoder got through
            // all the earlier ones before it failed.
            EXPECT_NE(r.error().find("issuerId"), std::string::npos) << r.error();
        }
    }
}

TEST(RequestDecoders, OtherClientsSpellingsOfTheConstantFieldsDecodeToo) {
    // An empty conId, strike and includeExpired (an independent client library leaves them
    // undefined), a localSymbol, and CANCEL_MKT_DATA in version 1: all valid on the wire.
    const Contract x = stock_contract("X");
    {
        // Request 1 in version 8. The empty field after the 1 is conId, and the second empty one
        // after STK is strike. The X after USD is localSymbol, yet the result must equal a
        // contract built without it.
        const std::string payload = nul("9|8|1||X|STK|||||SMART||USD|X||||||");
        wire::FieldReader r(payload);
        r.skip();
        EXPECT_EQ(msg::decode_req_contract_data(r, 200), (msg::ReqContractData{1, x})) << r.error();
        EXPECT_TRUE(r.at_end());
    }
    {
        // Request 2 with conId and strike empty, then 10 rows and the smart flag 1. The empty
        // numbers must decode to the same values as the zeros our own encoder writes.
        const std::string payload = nul("10|5|2||X|STK|||||SMART||USD|||10|1||");
        wire::FieldReader r(payload);
        r.skip();
        EXPECT_EQ(msg::decode_req_mkt_depth(r), (msg::ReqMktDepth{2, x, 10, true})) << r.error();
    }
    {
        // The 1 is the version and the 4 the request id. Our encoder writes version 2 here, so the
        // decoder must not insist on that number.
        const std::string payload = nul("2|1|4|");
        wire::FieldReader r(payload);
        r.skip();
        EXPECT_EQ(msg::decode_cancel_mkt_data(r), msg::CancelMktData{4}) << r.error();
    }
}

// A refusal shows in two places, the empty or false result and the error kept in the reader. Both
// are checked, together with the name of the field that stopped the decoding.
TEST(RequestDecoders, MalformedRequestsAreRefusedNamingTheField) {
    using Decode = std::function<bool(wire::FieldReader&)>;
    struct Case {
        const char* name;
        std::string payload;  // after the message id
        Decode decode;
        const char* field;
    };
    // The cut contract ends after STK, so the first field not found is
    // lastTradeDateOrContractMonth. The delta-neutral request is complete, but its flag is 1 and
    // the decoder refuses it there. The unterminated X has no closing NUL and must not pass as a
    // symbol. That payload is written in pieces because \0 followed by the digit 0 would be read
    // as one octal escape.
    const std::vector<Case> cases = {
        {"START_API without client id", nul("2|"), [](auto& r) { return msg::decode_start_api(r).has_value(); },
         "clientId"},
        {"REQ_MKT_DEPTH cut in the contract", nul("5|3|0|X|STK|"),
         [](auto& r) { return msg::decode_req_mkt_depth(r).has_value(); }, "lastTradeDateOrContractMonth"},
        {"REQ_MKT_DEPTH with text rows", nul("5|3|0|X|STK||0|||SMART||USD|||many|1||"),
         [](auto& r) { return msg::decode_req_mkt_depth(r).has_value(); }, "numRows"},
        {"REQ_MKT_DATA with a delta-neutral contract", nul("11|3|0|X|STK||0|||SMART||USD|||1|1|0.5|100|233|0|0||"),
         [](auto& r) { return msg::decode_req_mkt_data(r).has_value(); }, "deltaNeutralContract"},
        {"CANCEL_MKT_DEPTH without isSmartDepth", nul("1|3|"),
         [](auto& r) { return msg::decode_cancel_mkt_depth(r).has_value(); }, "isSmartDepth"},
        {"CANCEL_TICK_BY_TICK with a text id", nul("abc|"),
         [](auto& r) { return msg::decode_cancel_tick_by_tick(r).has_value(); }, "reqId"},
        {"REQ_TICK_BY_TICK unterminated", "3\0"s "0\0"s "X"s,
         [](auto& r) { return msg::decode_req_tick_by_tick(r).has_value(); }, "symbol"},
        {"REQ_CURRENT_TIME without version", "", [](auto& r) { return msg::decode_req_current_time(r); }, "version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No skip here: these payloads start after the message id.
        wire::FieldReader r(c.payload);
        EXPECT_FALSE(c.decode(r));
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.field), std::string::npos) << r.error();
    }
}

// Feeds the handshake cut at each length, then whole with a framed message behind it. The parser
// must wait, then finish, and leave the following bytes alone.
TEST(Handshake, TheServerReadsBackTheVersionRangeAtEverySplit) {
    struct Case {
        std::string bytes;
        int32_t min;
        int32_t max;
        std::string text;
    };
    // Equal bounds are written as one number, so 200 to 200 gives v200, which must read back as
    // min and max 200. The last case carries extra text after the range; its length byte 0x12 is
    // 18, the size of "v100..193 +PACEAPI".
    const std::vector<Case> cases = {
        {wire::encode_handshake(wire::min_server_version, wire::max_server_version), 164, 200, "v164..200"},
        {wire::encode_handshake(187, 200), 187, 200, "v187..200"},
        {wire::encode_handshake(200, 200), 200, 200, "v200"},
        {"API\0\0\0\0\x12v100..193 +PACEAPI"s, 100, 193, "v100..193 +PACEAPI"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Whatever follows (START_API) is not part of it.
        const std::string bytes = c.bytes + "\0\0\0\x09" "71\0" "2\0" "17\0" "\0"s;
        // n stops one short of the full handshake, so each proper prefix is tried: no bytes, part
        // of the prefix, part of the length and part of the text. A cut is not an error, since the
        // rest may come with the next read.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            EXPECT_EQ(wire::parse_handshake(bytes.substr(0, n)).status, wire::ParseStatus::need_more) << n;
        }
        const auto hs = wire::parse_handshake(bytes);
        ASSERT_EQ(hs.status, wire::ParseStatus::complete) << hs.error;
        EXPECT_EQ(hs.min_version, c.min);
        EXPECT_EQ(hs.max_version, c.max);
        EXPECT_EQ(hs.text, c.text);
        // consumed tells the caller where the first framed message starts. For v200 it is 4 prefix
        // bytes, 4 length bytes and 4 of text, so 12, although 13 more bytes follow.
        EXPECT_EQ(hs.consumed, c.bytes.size());
    }
}

// These openings can't become valid with more bytes, or are complete and wrong, so the answer has
// to be bad and not need_more, with an error text to report.
TEST(Handshake, BadOpeningsAreRefused) {
    // The length is four bytes, high byte first. In the too-long case it is 0x0401, or 1025, and
    // is refused with no text present, so the parser does not wait for it. The last two have
    // correct lengths, 5 and 6, and fail on the text itself.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no API prefix", "GET / HTTP/1.1\r\n"s},
        {"wrong prefix byte", "APX\0\0\0\0\x04v200"s},
        {"empty version text", "API\0\0\0\0\0"s},
        {"version text too long", "API\0\0\0\x04\x01"s},
        {"not a range", "API\0\0\0\0\x05vx..y"s},
        {"half a range", "API\0\0\0\0\x06v164.."s},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto hs = wire::parse_handshake(bytes);
        EXPECT_EQ(hs.status, wire::ParseStatus::bad);
        EXPECT_FALSE(hs.error.empty());
    }
}

}  // namespace

// Framer, field codec, request encoders and message decoders, fed plain bytes.
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/sim/market.hpp"
#include "varnholt/sim/server_messages.hpp"
#include "support/frames.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace varnholt::ibkr;

using varnholt::testing::framed;
using varnholt::testing::nul;

// Calls next() until the framer gives something other than a complete message. The payloads come
// back in the order they arrived, and bad tells the two ways of stopping apart: a failed stream
// sets it, a mere lack of bytes leaves it false. It is cleared on entry, so it describes this call
// alone.
std::vector<std::string> drain(wire::Framer& f, bool& bad) {
    std::vector<std::string> out;
    bad = false;
    for (;;) {
        auto r = f.next();
        if (r.status == wire::ParseStatus::complete) {
            out.emplace_back(r.payload);
        } else {
            bad = r.status == wire::ParseStatus::bad;
            return out;
        }
    }
}

// The frame is 38 bytes, a 4-byte length and 34 of payload, so the loop makes 39 cuts. Cuts 1 to 3
// split the length itself, and cuts 0 and 38 make one of the two feeds empty. Each cut gets a
// fresh framer, so nothing carries over.
TEST(Framer, OneMessageSplitAtEveryOffsetReassembles) {
    const std::string payload = nul("13|1|5003|0|ARCA|0|1|187.52|300|1|");
    const std::string bytes = framed(payload);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        wire::Framer f;
        bool bad = false;
        f.feed(bytes.substr(0, cut));
        auto first = drain(f, bad);
        f.feed(bytes.substr(cut));
        auto second = drain(f, bad);
        first.insert(first.end(), second.begin(), second.end());
        // This must be an ASSERT because the next line indexes the list. A count of 0 would mean a
        // lost message, 2 a message given twice.
        ASSERT_EQ(first.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(first[0], payload);
        EXPECT_FALSE(bad);
        EXPECT_EQ(f.buffered(), 0u);
    }
}

TEST(Framer, ByteByByteAndManyInOneRead) {
    const std::vector<std::string> payloads = {nul("9|1|1|"), nul("15|1|DU1|"), nul("4|-1|2104|ok|||")};
    std::string all;
    for (const auto& p : payloads) all += framed(p);
    {
        wire::Framer f;
        bool bad = false;
        f.feed(all);
        EXPECT_EQ(drain(f, bad), payloads);
    }
    {
        wire::Framer f;
        bool bad = false;
        std::vector<std::string> got;
        for (char c : all) {
            f.feed(std::string(1, c));
            auto part = drain(f, bad);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, payloads);
    }
}

// The length is four bytes, most significant first, and must lie between 1 and 16777215. So 01 00
// 00 00, which is 16777216, is refused from the header alone, while 00 FF FF FF is accepted and
// waits for its body.
TEST(Framer, BadLengthsPoisonTheStream) {
    struct Case {
        const char* name;
        std::string header;
        wire::ParseStatus status;
    };
    // The s suffix keeps the NUL bytes in these headers; a plain literal turned into a std::string
    // would end at the first one.
    const std::vector<Case> cases = {
        {"length 0", "\0\0\0\0"s, wire::ParseStatus::bad},
        {"above 16 MiB", "\x01\x00\x00\x00"s, wire::ParseStatus::bad},
        {"0xFFFFFFFF", "\xff\xff\xff\xff"s, wire::ParseStatus::bad},
        {"exactly the limit, body missing", "\x00\xff\xff\xff"s, wire::ParseStatus::need_more},
        {"short header", "\x00\x00"s, wire::ParseStatus::need_more},
    };
    for (const auto& c : cases) {
        wire::Framer f;
        f.feed(c.header);
        auto r = f.next();
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == wire::ParseStatus::bad) {
            EXPECT_FALSE(r.error.empty()) << c.name;
            // A well-formed frame is fed after the failure and must not come out: after a wrong
            // length there is no way to tell where the next message starts.
            f.feed(framed(nul("9|1|1|")));
            EXPECT_EQ(f.next().status, wire::ParseStatus::bad) << c.name << ": framer must stay failed";
        }
    }
}

// Each text is read once as a 32-bit integer and once as a double, with its own expected outcome.
// "187.52" shows why two flags are needed: i32 must refuse it, not return 187, while f64 gives
// 187.52.
TEST(FieldReader, NumbersAreCheckedAndLocaleFree) {
    struct Case {
        std::string field;
        bool int_ok;
        int64_t int_value;
        bool double_ok;
        double double_value;
    };
    const std::vector<Case> cases = {
        {"", true, 0, true, 0.0},            // empty numeric fields decode as 0
        {"0", true, 0, true, 0.0},
        {"-5", true, -5, true, -5.0},
        {"+3", true, 3, true, 3.0},
        {"187.52", false, 0, true, 187.52},
        {"1e3", false, 0, true, 1000.0},
        {"1,5", false, 0, false, 0},         // a comma locale's output must not parse half-way
        {"12abc", false, 0, false, 0},
        {" 1", false, 0, false, 0},
        {"Infinity", false, 0, true, INFINITY},
        {"nan", false, 0, false, 0},
        {"99999999999", false, 0, true, 99999999999.0},  // not a 32-bit int
        {"1e400", false, 0, true, INFINITY},             // beyond a double: saturated
        {"-1.5e-400", false, 0, true, -0.0},
        {"1e400x", false, 0, false, 0},                  // nothing may follow, in range or not
        {"+-5", false, 0, false, 0},                     // one sign only
    };
    for (const auto& c : cases) {
        // The NUL is the field's terminator; the reader refuses a field without one.
        const std::string payload = c.field + '\0';
        wire::FieldReader ri(payload);
        const int32_t i = ri.i32("f");
        EXPECT_EQ(ri.ok(), c.int_ok) << "'" << c.field << "' as int";
        if (c.int_ok) {
            EXPECT_EQ(i, c.int_value);
        }
        wire::FieldReader rd(payload);
        const double d = rd.f64("f");
        EXPECT_EQ(rd.ok(), c.double_ok) << "'" << c.field << "' as double";
        if (c.double_ok) {
            EXPECT_EQ(d, c.double_value);
        }
    }
}

// The one-pass reading of plain numbers answers exactly what the checked parse
// answers, at the edges of where it may answer (19 digits, 2^53, 22 places) and
// past them, and its values are the correctly rounded ones of std::from_chars (the
// checked parse shares the fast reading); it never reads past a field, the last one
// included.
TEST(FieldReader, FastNumbersAgreeWithTheCheckedParse) {
    // The independent reference. It demands that from_chars consume the whole text, so a half-read
    // number cannot pass as the right answer. from_chars takes no leading plus sign, which is why
    // a field such as "+3" would not fit this list.
    const auto correctly_rounded = [](const std::string& text) {
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << "'" << text << "'";
        return v;
    };
    // 9007199254740993 is 2^53 + 1, which no double holds; it lies halfway between two doubles and
    // rounds to the even one, 9007199254740992. Ten to the 22nd is the largest power of ten that a
    // double holds exactly, so one division still rounds correctly at 22 places, and the entry
    // with 23 lies past that.
    const std::vector<std::string> fields = {
        "", "0", "-0", "7", "13", "05", "99", "4a", "-", ".", "-.", "1.", ".5", "-.5", "007.50", "187.52", "0.1",
        "0.3", "9007199254740992", "9007199254740993", "900719925474099.3", "123456789012345678",
        "1234567890123456789",
        "12345678901234567890", "-9223372036854775808", "0.0000000000000000000001", "0.00000000000000000000001",
        "1.2345678901234567", "4.35", "1e5", "1.5.2", "--1", "1-", "\x01",
    };
    for (const auto& field : fields) {
        const std::string payload = field + '\0';
        const auto checked = wire::parse_double(field);
        wire::FieldReader r(payload);
        const double fast = r.f64("f");
        // The reader takes an empty field as 0, so emptiness is settled first and parse_double's
        // answer for an empty text plays no part.
        const bool expected_ok = field.empty() || checked.has_value();
        EXPECT_EQ(r.ok(), expected_ok) << "'" << field << "'";
        if (r.ok() && !field.empty()) {
            EXPECT_EQ(fast, *checked) << "'" << field << "'";
            // "-0" must stay negative zero on both paths, and == cannot tell it from 0.
            EXPECT_EQ(std::signbit(fast), std::signbit(*checked)) << "'" << field << "'";
            const double exact = correctly_rounded(field);
            EXPECT_EQ(fast, exact) << "'" << field << "'";
            EXPECT_EQ(std::signbit(fast), std::signbit(exact)) << "'" << field << "'";
        }
        // Holds for refused fields too: the reader moves past a malformed field such as "1.5.2" to
        // its end and does not stop at the bad character.
        EXPECT_TRUE(r.at_end()) << "'" << field << "'";

        const auto checked_int = wire::parse_int(field);
        wire::FieldReader ri(payload);
        const int64_t i = ri.i64("f");
        EXPECT_EQ(ri.ok(), field.empty() || checked_int.has_value()) << "'" << field << "' as int";
        if (ri.ok() && !field.empty()) {
            EXPECT_EQ(i, *checked_int) << "'" << field << "' as int";
        }
    }
    // A payload without its final NUL: no field is read past its end.
    const std::string unterminated = "12";
    // std::string keeps a NUL right behind its two characters. A reader that looked one byte past
    // the view would find that terminator and accept "12", so the refusal shows that it stopped at
    // the view's end.
    wire::FieldReader r(std::string_view(unterminated.data(), 2));
    r.i32("a");
    EXPECT_FALSE(r.ok());
}

// A text handed to parse_double is a view (RTVolume's parts): what follows it in
// memory is not part of the number.
TEST(FieldReader, ParseDoubleReadsOnlyItsText) {
    const std::string_view rtvolume = "187.5299;300;1700000000000";
    EXPECT_EQ(wire::parse_double(rtvolume.substr(0, 5)), 187.5);
    EXPECT_EQ(wire::parse_double(rtvolume.substr(0, 8)), 187.5299);
    EXPECT_EQ(wire::parse_double(rtvolume.substr(9, 3)), 300.0);
    // The literal is in two pieces because "\05" would be a single octal escape. The view then
    // holds four bytes, 1, 2, NUL and 5, and the NUL inside the text makes it no number at all,
    // not the number 12.
    EXPECT_EQ(wire::parse_double(std::string_view("12\0" "5", 4)), std::nullopt);
}

TEST(FieldReader, DecimalSizesAndUnsetSentinels) {
    // The last three texts are the largest 32-bit integer, 64-bit integer and double. decimal()
    // reads each as 0, a size that is not set, while ordinary sizes may have a fraction or an
    // exponent.
    const std::vector<std::pair<std::string, double>> cases = {
        {"", 0}, {"100", 100}, {"0.5", 0.5}, {"1e2", 100}, {"2147483647", 0}, {"9223372036854775807", 0},
        {"1.7976931348623157E308", 0}};
    for (const auto& [text, value] : cases) {
        const std::string payload = text + '\0';
        wire::FieldReader r(payload);
        EXPECT_EQ(r.decimal("size"), value) << text;
        EXPECT_TRUE(r.ok()) << text;
    }
}

TEST(FieldReader, MissingFieldAndUnterminatedPayloadFail) {
    const std::string payload = nul("13|1|");
    wire::FieldReader r(payload);
    r.i32("a");
    r.i32("b");
    // The payload has two fields, so this third read fails. The names passed to i32 serve the
    // error text, which counts fields from 1 and so calls this one field 3.
    r.i32("c");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("field 3 (c) is missing"), std::string::npos) << r.error();
    // "\000" takes three octal digits, so the bytes are 1, 3, NUL, 1. The last field has no
    // terminator and the whole split is refused, not cut down to one field.
    EXPECT_FALSE(wire::split_fields("13\0001"s).has_value());
}

TEST(Encoders, RequestsMatchTheDocumentedPayloadsByteForByte) {
    auto x = stock_contract("X");
    struct Case {
        const char* name;
        std::string frame;
        std::string payload;
    };
    // Without a version argument encode_req_contract_data gives the same bytes as at 176; at 175
    // the payload ends one empty field sooner.
    const std::vector<Case> cases = {
        {"START_API", msg::encode_start_api(17), nul("71|2|17||")},
        {"REQ_CONTRACT_DATA", msg::encode_req_contract_data(5001, x), nul("9|8|5001|0|X|STK||0|||SMART||USD|||0||||")},
        {"REQ_CONTRACT_DATA at 176", msg::encode_req_contract_data(5001, x, 176),
         nul("9|8|5001|0|X|STK||0|||SMART||USD|||0||||")},
        {"REQ_CONTRACT_DATA at 175 (no issuerId)", msg::encode_req_contract_data(5001, x, 175),
         nul("9|8|5001|0|X|STK||0|||SMART||USD|||0|||")},
        {"REQ_CURRENT_TIME", msg::encode_req_current_time(), nul("49|1|")},
        {"REQ_MKT_DATA", msg::encode_req_mkt_data(5002, x, "233", false, false),
         nul("1|11|5002|0|X|STK||0|||SMART||USD|||0|233|0|0||")},
        {"CANCEL_MKT_DATA", msg::encode_cancel_mkt_data(5002), nul("2|2|5002|")},
        {"REQ_MKT_DEPTH", msg::encode_req_mkt_depth(5003, x, 20, true),
         nul("10|5|5003|0|X|STK||0|||SMART||USD|||20|1||")},
        {"CANCEL_MKT_DEPTH", msg::encode_cancel_mkt_depth(5003, true), nul("11|1|5003|1|")},
        {"REQ_TICK_BY_TICK", msg::encode_req_tick_by_tick(5004, x, "AllLast", 0, false),
         nul("97|5004|0|X|STK||0|||SMART||USD|||AllLast|0|0|")},
        {"CANCEL_TICK_BY_TICK", msg::encode_cancel_tick_by_tick(5004), nul("98|5004|")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, framed(c.payload)) << c.name;
    EXPECT_EQ(msg::encode_req_mkt_depth(5003, x, 20, true).size(), 4u + 42u);
    // The handshake opens with "API" and a NUL, then a 4-byte length, then the version range
    // without a terminator: "v187..200" is nine characters, hence 09.
    EXPECT_EQ(wire::encode_handshake(187, 200), "API\0\0\0\0\x09v187..200"s);
    EXPECT_EQ(wire::encode_handshake(wire::min_server_version, wire::max_server_version), "API\0\0\0\0\x09v164..200"s);
    // Equal bounds collapse to one version, so the length drops to 4.
    EXPECT_EQ(wire::encode_handshake(200, 200), "API\0\0\0\0\x04v200"s);
}

TEST(Decoders, ErrMsgLayoutFollowsTheServerVersion) {
    // Both sides of the 166 (advancedOrderRejectJson) and 194 (no version, errorTime) gates;
    // the sim's encoder must write exactly the documented layout for each.
    struct Case {
        int32_t version;
        std::string payload;
        std::string json;
        int64_t time;
    };
    const std::string text = "Order rejected";
    const std::vector<Case> cases = {
        {164, nul("4|2|7|201|Order rejected|"), "", 0},
        {165, nul("4|2|7|201|Order rejected|"), "", 0},
        {166, nul("4|2|7|201|Order rejected|{\"r\":1}|"), "{\"r\":1}", 0},
        {193, nul("4|2|7|201|Order rejected|{\"r\":1}|"), "{\"r\":1}", 0},
        {194, nul("4|7|201|Order rejected|{\"r\":1}|1713205110123|"), "{\"r\":1}", 1713205110123},
        {200, nul("4|7|201|Order rejected|{\"r\":1}|1713205110123|"), "{\"r\":1}", 1713205110123},
    };
    for (const auto& c : cases) {
        // The encoder gets the JSON and the time at every version and must itself leave out what
        // that version does not carry. At 165 both are dropped, at 166 the JSON goes out, and at
        // 194 the time does too while the leading 2 disappears.
        EXPECT_EQ(varnholt::sim::server::err_msg(c.version, 7, 201, text, 1713205110123, "{\"r\":1}"), framed(c.payload))
            << c.version;
        wire::FieldReader r(c.payload);
        // The decoders start behind the message id, so the caller has to take that field first.
        r.i32("id");
        auto e = msg::decode_err_msg(r, c.version);
        ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
        // Reading to the end shows that the decoder took each field; a decoder one gate behind
        // could give right values and leave a field over.
        EXPECT_TRUE(r.at_end()) << c.version;
        EXPECT_EQ(e.id, 7) << c.version;
        EXPECT_EQ(e.code, 201) << c.version;
        EXPECT_EQ(e.message, text) << c.version;
        EXPECT_EQ(e.advanced_order_reject_json, c.json) << c.version;
        EXPECT_EQ(e.error_time, c.time) << c.version;
    }
    // A short older-layout notice (no json field) is still read at 193.
    const std::string short_notice = nul("4|2|-1|2104|Market data farm connection is OK:usfarm|");
    wire::FieldReader r(short_notice);
    r.i32("id");
    auto e = msg::decode_err_msg(r, 193);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(e.code, 2104);
}

TEST(Decoders, ContractDataLayoutFollowsTheServerVersion) {
    // A FUND with a value in every gated field, through the sim's encoder at each side of
    // the 179 (fund fields), 182 (lastTradeDate) and 186 (ineligibility list) gates.
    ContractDetails d;
    d.symbol = "VFIAX";
    d.sec_type = "FUND";
    d.last_trade_date_or_contract_month = "20260320";
    d.last_trade_date = "20260319";
    d.long_name = "INDEX FUND";
    d.sec_ids = {{"ISIN", "US1"}};
    d.stock_type = "FUND";
    d.min_size = 0.001;
    d.size_increment = 0.001;
    d.suggested_size_increment = 1;
    // Seventeen different texts, so that a block shifted by one field cannot compare equal.
    for (int i = 0; i < 17; ++i) d.fund_fields.push_back("f" + std::to_string(i));
    d.ineligibility_reasons = {{"1", "not for you"}, {"2", "nor now"}};
    struct Case {
        int32_t version;
        std::size_t fields;  // the message id included
        bool last_trade_date, fund, reasons;
    };
    // 40 fields + 2 per sec-id pair at 164; +17 FUND, +1 lastTradeDate, +1 + 2 per reason.
    const std::vector<Case> cases = {
        {164, 42, false, false, false}, {178, 42, false, false, false}, {179, 59, false, true, false},
        {181, 59, false, true, false},  {182, 60, true, true, false},   {185, 60, true, true, false},
        {186, 65, true, true, true},    {200, 65, true, true, true},
    };
    // Traced for this contract: 40 + 2 gives 42 at 164; 17 fund fields make 59 at 179;
    // lastTradeDate makes 60 at 182; the count and two reasons of two fields each add 5, which is
    // 65 at 186.
    for (const auto& c : cases) {
        const std::string frame = varnholt::sim::server::contract_data(c.version, 9, d);
        // The view skips the 4-byte length and points into frame, so frame has to live as long as
        // the reader.
        const std::string_view payload = std::string_view(frame).substr(4);
        EXPECT_EQ(wire::split_fields(payload)->size(), c.fields) << c.version;
        wire::FieldReader r(payload);
        r.i32("id");
        ContractDetails back;
        EXPECT_EQ(msg::decode_contract_data(r, back, c.version), 9) << c.version;
        ASSERT_TRUE(r.ok()) << c.version << ": " << r.error();
        EXPECT_TRUE(r.at_end()) << c.version;
        EXPECT_EQ(back.last_trade_date_or_contract_month, "20260320") << c.version;
        EXPECT_EQ(back.last_trade_date, c.last_trade_date ? "20260319" : "") << c.version;
        EXPECT_EQ(back.long_name, "INDEX FUND") << c.version;
        EXPECT_EQ(back.stock_type, "FUND") << c.version;
        EXPECT_EQ(back.min_size, 0.001) << c.version;
        EXPECT_EQ(back.suggested_size_increment, 1) << c.version;
        EXPECT_EQ(back.fund_fields, c.fund ? d.fund_fields : std::vector<std::string>{}) << c.version;
        EXPECT_EQ(back.ineligibility_reasons, c.reasons ? d.ineligibility_reasons : decltype(d.ineligibility_reasons){})
            << c.version;
    }
    // The documented stock example without its lastTradeDate and ineligibility count,
    // as a 164..178 server sends it.
    const std::string old = nul(
        "10|5001|X|STK||0||SMART|USD|X|NMS|NMS|12345678|0.01||LMT,MKT,STP|SMART,NYSE,ARCA|1|0|"
        "EXAMPLE CORP|NYSE||Industrials|Metals|Steel|US/Eastern|"
        "20260105:0400-20260105:2000;20260106:CLOSED|20260105:0930-20260105:1600;20260106:CLOSED|"
        "||1|ISIN|US0000000000|1|||26,26||COMMON|1|1|100|");
    for (int32_t version : {164, 178}) {
        wire::FieldReader r(old);
        r.i32("id");
        ContractDetails x;
        EXPECT_EQ(msg::decode_contract_data(r, x, version), 5001);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(x.con_id, 12345678);
        EXPECT_EQ(x.stock_type, "COMMON");
        EXPECT_EQ(x.suggested_size_increment, 100);
    }
    // Read with the 200 layout, the same bytes miss fields: a clear failure, not a shift.
    wire::FieldReader r(old);
    r.i32("id");
    ContractDetails x;
    msg::decode_contract_data(r, x, 200);
    EXPECT_FALSE(r.ok());
}

TEST(Decoders, DepthTickByTickAndContractData) {
    {
        const std::string payload = nul("13|1|5003|0|ARCA|0|1|187.52|300|1|");
        wire::FieldReader r(payload);
        r.i32("id");
        DepthRowL2 row;
        auto id = msg::decode_market_depth_l2(r, row);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(id, 5003);
        EXPECT_EQ(row.market_maker, "ARCA");
        EXPECT_EQ(row.side, 1);
        EXPECT_EQ(row.price, 187.52);
        EXPECT_EQ(row.size, 300);
        EXPECT_TRUE(row.smart_depth);
    }
    // A market maker is held inline up to 31 bytes; a longer one is refused with the
    // frame (as any malformed field), never cut short into another venue's name.
    for (const std::size_t length : {std::size_t{31}, std::size_t{32}}) {
        SCOPED_TRACE(length);
        const std::string maker(length, 'M');
        const std::string payload = nul("13|1|5003|0|" + maker + "|0|1|187.52|300|1|");
        wire::FieldReader r(payload);
        r.i32("id");
        DepthRowL2 row;
        msg::decode_market_depth_l2(r, row);
        // The limit comes from ShortName, but the expected error text spells out 31 and 32, so a
        // change of the capacity has to be made in both places.
        if (length <= ShortName::capacity) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(row.market_maker, maker);
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "field 5 (marketMaker) of 32 bytes is longer than 31");
        }
    }
    {
        const std::string payload = nul("99|5004|2|1678740829|3895.25|7|2|NASDAQ|Regular|");
        wire::FieldReader r(payload);
        r.i32("id");
        TradeTick t;
        int32_t type = 0;
        auto id = msg::decode_tick_by_tick(r, type, t);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(id, 5004);
        EXPECT_EQ(type, 2);
        EXPECT_EQ(t.time, 1678740829);
        EXPECT_EQ(t.price, 3895.25);
        EXPECT_EQ(t.size, 7);
        // past_limit and unreported come from one number, the 2 behind the size: bit 0 is clear,
        // so past_limit is false, and bit 1 is set, so unreported is true.
        EXPECT_FALSE(t.past_limit);
        EXPECT_TRUE(t.unreported);
        EXPECT_EQ(t.exchange, "NASDAQ");
        EXPECT_EQ(t.special_conditions, "Regular");
    }
    {
        const std::string payload = nul(
            "10|5001|X|STK|||0||SMART|USD|X|NMS|NMS|12345678|0.01||LMT,MKT,STP|SMART,NYSE,ARCA|1|0|"
            "EXAMPLE \\u00c9 CORP|NYSE||Industrials|Metals|Steel|US/Eastern|"
            "20260105:0400-20260105:2000;20260106:CLOSED|20260105:0930-20260105:1600;20260106:CLOSED|"
            "||1|ISIN|US0000000000|1|||26,26||COMMON|1|1|100|0|");
        // The 42 fields of the older layout plus an empty lastTradeDate and a reason count of 0.
        EXPECT_EQ(wire::split_fields(payload)->size(), 44u);
        wire::FieldReader r(payload);
        r.i32("id");
        ContractDetails d;
        auto id = msg::decode_contract_data(r, d);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(id, 5001);
        // The payload holds the six characters of the escape, not the letter. The decoder turns
        // them into the two UTF-8 bytes C3 89.
        EXPECT_EQ(d.long_name, "EXAMPLE \xc3\x89 CORP");
        EXPECT_EQ(d.industry, "Industrials");
        EXPECT_EQ(d.category, "Metals");
        EXPECT_EQ(d.con_id, 12345678);
        ASSERT_EQ(d.sec_ids.size(), 1u);
        EXPECT_EQ(d.sec_ids[0].second, "US0000000000");
        EXPECT_EQ(d.stock_type, "COMMON");
        EXPECT_EQ(d.suggested_size_increment, 100);
    }
}

TEST(Decoders, SimEncodersRoundTripThroughTheClientDecoders) {
    ContractDetails d;
    d.symbol = "AAPL";
    d.long_name = "APPLE INC";
    d.industry = "Technology";
    d.category = "Computers";
    d.sec_ids = {{"ISIN", "US1"}, {"CUSIP", "2"}};
    d.ineligibility_reasons = {{"1", "why"}};
    d.min_size = 0.5;
    const std::string frame = varnholt::sim::server::contract_data(200, 7, d);
    wire::FieldReader r(std::string_view(frame).substr(4));
    r.i32("id");
    ContractDetails back;
    // The frame was written for 200 and is read without a version, so this also holds the
    // decoder's default to the 200 layout.
    EXPECT_EQ(msg::decode_contract_data(r, back), 7);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(back.long_name, d.long_name);
    EXPECT_EQ(back.sec_ids, d.sec_ids);
    EXPECT_EQ(back.ineligibility_reasons, d.ineligibility_reasons);
    EXPECT_EQ(back.min_size, 0.5);
}

TEST(Decoders, SimulatedPricesGoOnTheWireInWholeCents) {
    // TWS writes "187.52"; a price computed as cents * 0.01 would go out as
    // "187.51999999999998", which no TWS sends and which the decoders read slowly.
    auto cents_only = [](double price) {
        // The text is judged, not the number, because the text is what goes out. "187.52" has 6
        // characters with the dot at 3, so 6 - 3 - 1 = 2 digits follow it; "187.51999999999998"
        // has 14 and fails.
        const std::string text = wire::format_double(price);
        const auto dot = text.find('.');
        return text.find_first_of("eE") == std::string::npos &&
               (dot == std::string::npos || text.size() - dot - 1 <= 2);
    };
    varnholt::sim::Market market(7);
    for (const auto& info : varnholt::sim::Market::symbols()) {
        SCOPED_TRACE(info.symbol);
        for (int i = 0; i < 20'000; ++i) {
            const auto change = market.step(info.symbol);
            ASSERT_TRUE(cents_only(change.row.price)) << wire::format_double(change.row.price);
            const auto trade = market.trade(info.symbol, i);
            ASSERT_TRUE(cents_only(trade.price)) << wire::format_double(trade.price);
        }
    }
}

TEST(Unescape, UnicodeEscapesBecomeUtf8) {
    // U+00E9 becomes two bytes. The pair D83D DE00 is one character, U+1F600, and must come out as
    // four bytes, not as two three-byte halves. An escape with too few or wrong digits stays as it
    // was, so no text is lost.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\\u00e9", "caf\xc3\xa9"},
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
        {"bad \\u12", "bad \\u12"},
        {"\\uzzzz", "\\uzzzz"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(wire::unescape_unicode(in), out) << in;
}

}  // namespace

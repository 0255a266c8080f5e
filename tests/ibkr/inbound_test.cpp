// The table of what TWS sends, against the simulator's encoders of the same
// messages: the request id stands where the table says (the replay rewrites it
// there), the decoder reads the whole message, and each message answers the kind
// of request the table names.
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/sim/server_messages.hpp"
#include "support/frames.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace varnholt::ibkr;
using msg::RequestKind;
using varnholt::testing::nul;
using varnholt::testing::payload_of;
namespace server = varnholt::sim::server;

TEST(InboundTable, RequestIdsStandWhereTheTableSaysAtEveryLayout) {
    // None of the other values written out in the cases below is 4242, so finding it in a field
    // points to the request id and not to a price, size or time that happens to match.
    constexpr int32_t id = 4242;
    ContractDetails details;
    details.symbol = "AAPL";
    details.long_name = "APPLE INC";
    details.sec_ids = {{"ISIN", "US0378331005"}};
    TradeTick trade;
    trade.time = 1700000000;
    trade.price = 187.52;
    trade.size = 100;
    trade.exchange = "NASDAQ";
    struct Case {
        std::string_view name;
        std::string frame;
        RequestKind answers;
    };
    // One server version on each side of every layout change of these messages.
    for (const int32_t version : {164, 166, 182, 186, 193, 194, 200}) {
        // Encoder, decoder and field lookup must all be given this same version. Only the error
        // and contract data encoders take it here; the other frames are built alike on each pass.
        SCOPED_TRACE(version);
        const std::vector<Case> cases = {
            {"TICK_PRICE", server::tick_price(id, PriceTick{4, 187.52, 300, 0}), RequestKind::market_data},
            {"TICK_SIZE", server::tick_size(id, SizeTick{8, 1200}), RequestKind::market_data},
            {"ERR_MSG", server::err_msg(version, id, 354, "Not subscribed"), RequestKind::any},
            {"CONTRACT_DATA", server::contract_data(version, id, details), RequestKind::contract_details},
            {"MARKET_DEPTH", server::market_depth(id, DepthRow{0, 0, 1, 187.5, 300}), RequestKind::depth},
            {"MARKET_DEPTH_L2", server::market_depth_l2(id, DepthRowL2{1, "ARCA", 0, 0, 187.53, 200, true}),
             RequestKind::depth},
            {"TICK_GENERIC", server::tick_generic(id, GenericTick{49, 0}), RequestKind::market_data},
            {"TICK_STRING", server::tick_string(id, StringTick{48, "187.52;100;1700000000000;5000;187.4;true"}),
             RequestKind::market_data},
            {"CONTRACT_DATA_END", server::contract_data_end(id), RequestKind::contract_details},
            {"MARKET_DATA_TYPE", server::market_data_type(id, 1), RequestKind::market_data},
            {"TICK_REQ_PARAMS", server::tick_req_params(id, TickReqParams{0.01, "9c0001", 3}),
             RequestKind::market_data},
            {"TICK_BY_TICK", server::tick_by_tick_last(id, trade), RequestKind::tick_by_tick},
        };
        // Starts empty for each version, so a message covered at 164 still has to be covered again
        // at 200. The views point at string literals, which outlive the set.
        std::set<std::string_view> covered;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            covered.insert(c.name);
            const std::string payload = payload_of(c.frame);
            wire::FieldReader r(payload);
            const auto m = msg::decode_inbound(r, version);
            // Guards the dereferences of the kind below. A failure here leaves the whole test, so
            // later cases, later versions and the closing coverage check don't run.
            ASSERT_NE(m.kind, nullptr);
            EXPECT_EQ(m.kind->name, c.name);
            // The two reader checks catch opposite mismatches: an error shows fields missing or
            // malformed for this layout, while leftover input shows that the encoder wrote more
            // than the decoder took.
            EXPECT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(r.at_end());
            EXPECT_EQ(m.request_id, id);
            EXPECT_EQ(m.kind->answers, c.answers);
            // Finds the id a second way, without the decoder: the payload is split and the table's
            // index picks the field. Decoder and table could otherwise disagree about the position
            // unnoticed.
            const auto fields = wire::split_fields(payload);
            const auto at = msg::request_id_field(m.kind->id, version);
            // The order of the operands matters: both optionals are tested before either is
            // dereferenced, and the bound is tested before the next line indexes with it.
            ASSERT_TRUE(fields && at && *at < fields->size());
            EXPECT_EQ((*fields)[*at], std::to_string(id));
        }
        // A message added to the table with a request id needs a case here.
        for (const auto& kind : msg::inbound_kinds()) {
            if (kind.request_id != msg::RequestIdAt::nowhere) {
                // A set counts a name as 0 or 1, so this tests presence only; two cases for one
                // message would still pass.
                EXPECT_EQ(covered.count(kind.name), 1u) << kind.name;
            }
        }
    }
}

// An unknown message is not an error: the reader stays ok and the kind is null. Only a message id
// that isn't a number, such as "x", must make the reader fail.
TEST(InboundTable, MessagesWithoutARequestAndUnknownOnes) {
    struct Case {
        const char* name;
        std::string payload;
        std::string_view kind;  // empty: not in the table
        bool ok;
    };
    const std::vector<Case> cases = {
        {"next valid id", payload_of(server::next_valid_id(17)), "NEXT_VALID_ID", true},
        {"accounts", payload_of(server::managed_accounts("DU123,DU456")), "MANAGED_ACCTS", true},
        {"time", payload_of(server::current_time(1700000000)), "CURRENT_TIME", true},
        {"an order status: skipped whole", nul("3|7|Filled|100|"), {}, true},
        {"an id beyond the table", nul("4242|1|"), {}, true},
        {"a negative id", nul("-4|1|"), {}, true},
        {"no message id", nul("x|1|"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::FieldReader r(c.payload);
        const auto m = msg::decode_inbound(r, wire::max_server_version);
        EXPECT_EQ(r.ok(), c.ok) << r.error();
        // Holds for skipped messages too: in "3|7|Filled|100|" the 7 after the message id must not
        // be reported as a request id.
        EXPECT_FALSE(m.request_id.has_value());
        if (c.kind.empty()) {
            EXPECT_EQ(m.kind, nullptr);
            // With no kind there is nothing to look up, and the checks below would dereference
            // null.
            continue;
        }
        ASSERT_NE(m.kind, nullptr);
        EXPECT_EQ(m.kind->name, c.kind);
        EXPECT_EQ(m.kind->answers, RequestKind::none);
        EXPECT_FALSE(msg::request_id_field(m.kind->id, wire::max_server_version).has_value());
    }
    const std::string next_valid_id = payload_of(server::next_valid_id(17));
    wire::FieldReader r(next_valid_id);
    // The 17 comes back as an order id in the decoded value, though the loop above expects no
    // request id for this same message. If the variant held another type, std::get would throw and
    // fail the test.
    EXPECT_EQ(std::get<msg::NextValidId>(msg::decode_inbound(r, wire::max_server_version).value).order_id, 17);
}

}  // namespace

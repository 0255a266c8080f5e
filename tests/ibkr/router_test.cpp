// The router fed decoded frames directly: routing by id, error classification,
// malformed fields, cancels, 1101 re-requests and the end of the connection.
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/router.hpp"
#include "varnholt/log.hpp"
#include "support/frames.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace varnholt::ibkr;

using varnholt::testing::nul;

// Takes the framing off each sent message, so that tests can compare plain field text made with
// nul.
std::vector<std::string> payloads(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(varnholt::testing::payload_of(f));
    return out;
}

// Runs a Router without a socket: what it sends lands in sent, in order, and tests push incoming
// payloads through dispatch. io and sent are declared before router because its initializer uses
// them, and they are destroyed after it.
struct RouterFixture : ::testing::Test {
    boost::asio::io_context io;
    std::vector<std::string> sent;
    std::shared_ptr<Router> router = std::make_shared<Router>(io.get_executor(), [this](std::string f) {
        sent.push_back(std::move(f));
    });
    // The tick-by-tick spacing runs on this clock; delayed calls wait here until run.
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
    // One call the router asked to have run later: after is the delay it asked for. Nothing runs
    // it until a test does so.
    struct Delayed {
        std::chrono::steady_clock::duration after;
        std::function<void()> call;
    };
    std::vector<Delayed> delayed;

    void SetUp() override {
        // Version 200 fixes the layout of what is sent. Ids count up from 100, so the first stream
        // a test opens is 100, the second 101 and the third 102; the literal payloads below rely
        // on that order.
        router->set_server_version(200);
        router->set_next_request_id(100);
        // Replaces both the time source and the delayed call. Time moves only when a test changes
        // clock, so waits of many seconds are checked exactly and without sleeping.
        router->set_pacing({[this] { return clock; },
                            [this](std::chrono::steady_clock::duration after, std::function<void()> call) {
                                delayed.push_back({after, std::move(call)});
                            }});
    }

    // Takes what is queued now without waiting. An empty result from try_next can mean an empty
    // queue or a finished stream, and ended_out tells the caller which.
    template <class Item>
    std::vector<Item> drain(Subscription<Item>& s, bool* ended_out = nullptr) {
        std::vector<Item> out;
        bool ended = false;
        while (auto item = s.try_next(ended)) out.push_back(std::move(*item));
        if (ended_out) *ended_out = ended;
        return out;
    }
};

// Eight frames go in and six items come out: three frames are dropped, and 317 yields two items,
// the error and then a reset.
TEST_F(RouterFixture, DepthItemsByKindIncluding317Reset) {
    auto sub = router->open_depth(stock_contract("AAPL"), 5, true);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->request_id(), 100);
    // The request as sent: id 100, conId 0, then the contract, 5 rows and the smart flag 1.
    EXPECT_EQ(payloads(sent), std::vector<std::string>{nul("10|5|100|0|AAPL|STK||0|||SMART||USD|||5|1||")});

    router->dispatch(nul("13|1|100|0|ARCA|0|1|187.52|300|1|"));
    router->dispatch(nul("12|1|100|1|1|0|187.53|200|"));
    router->dispatch(nul("4|100|2152|Exchanges - Depth: ARCA||0|"));
    router->dispatch(nul("4|100|317|Market depth data has been RESET.||0|"));
    router->dispatch(nul("4|100|354|Not subscribed||0|"));
    router->dispatch(nul("13|1|999|0|ARCA|0|1|1|1|1|"));   // not ours: dropped
    router->dispatch(nul("4|999|310|Can't find||0|"));     // idem
    router->dispatch(nul("77|1|whatever|"));                // unknown message id: skipped

    auto items = drain(*sub);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(std::get<DepthRowL2>(items[0]).market_maker, "ARCA");
    EXPECT_EQ(std::get<DepthRow>(items[1]).price, 187.53);
    EXPECT_EQ(std::get<Notice>(items[2]).code, 2152);
    // The error comes before the reset, so a consumer learns the reason before it has to throw
    // away its rows.
    EXPECT_EQ(std::get<ErrorItem>(items[3]).code, 317);
    EXPECT_TRUE(std::holds_alternative<DepthReset>(items[4]));
    EXPECT_EQ(std::get<ErrorItem>(items[5]).text(), "[354] Not subscribed");
}

// A bad field must not stop the router. If the request id can be read, a depth or trade stream
// gets an error item; frames that can't be routed, and bad market data ticks, leave no item.
TEST_F(RouterFixture, MalformedFieldsBecomeErrorItemsOrAreSkipped) {
    auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
    auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
    auto md = router->open_market_data(stock_contract("AAPL"), "233", false, false);
    ASSERT_TRUE(depth && trades && md);
    struct Case {
        const char* name;
        std::string payload;
    };
    // The streams are 100 for depth, 101 for trades and 102 for market data. In the last case the
    // length 10 counts 3+2+4+1 bytes; it keeps the inner NULs and leaves out the literal's closing
    // one, so the final 0 is unterminated.
    const std::vector<Case> cases = {
        {"depth price", nul("13|1|100|0|ARCA|0|1|abc|300|1|")},
        {"depth truncated", nul("13|1|100|0|ARCA|")},
        {"depth id", nul("13|1|1x0|0|ARCA|0|1|1|300|1|")},
        {"trade size", nul("99|101|2|1678740829|3895.25|seven|0|NASDAQ||")},
        {"tick string id", nul("46|6|zz|48|x|")},
        {"tick price", nul("1|6|102|4|1.5.5|100|0|")},
        {"err code", nul("4|100|31x7|text||0|")},
        {"unterminated", std::string("13\0" "1\0" "100\0" "0", 10)},
    };
    for (const auto& c : cases) router->dispatch(c.payload);

    auto d = drain(*depth);
    // The three are the bad price, the truncated row and the unterminated one. The ERR_MSG with
    // code 31x7 also names request 100 but adds nothing.
    ASSERT_EQ(d.size(), 3u);  // the frame with a bad request id cannot be routed
    EXPECT_EQ(std::get<ErrorItem>(d[0]).code, client_decode_error_code);
    EXPECT_NE(std::get<ErrorItem>(d[0]).message.find("price"), std::string::npos) << std::get<ErrorItem>(d[0]).message;
    EXPECT_NE(std::get<ErrorItem>(d[1]).message.find("missing"), std::string::npos);
    EXPECT_NE(std::get<ErrorItem>(d[2]).message.find("missing"), std::string::npos);
    auto t = drain(*trades);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(std::get<ErrorItem>(t[0]).message.find("size"), std::string::npos);
    // The price 1.5.5 was addressed to 102, whose id is valid, and still no error item is queued.
    EXPECT_TRUE(drain(*md).empty());

    // Still routing after all that.
    router->dispatch(nul("13|1|100|0|ARCA|0|1|1|300|1|"));
    EXPECT_EQ(drain(*depth).size(), 1u);
}

// Letting a subscription go out of scope must cancel it at TWS and remove its route, so frames
// already on their way find no receiver.
TEST_F(RouterFixture, DropSendsTheMatchingCancelAndLaterFramesAreDropped) {
    {
        auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
        auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
        auto md = router->open_market_data(stock_contract("AAPL"), "233", false, false);
        // Forgets the three opening requests, so that only the cancels sent by the destructors
        // remain.
        sent.clear();
    }
    // Locals are destroyed in reverse order, hence 102, 101, 100. The depth cancel ends in 1, the
    // same smart flag the request was opened with.
    std::vector<std::string> expected = {nul("2|2|102|"), nul("98|101|"), nul("11|1|100|1|")};
    EXPECT_EQ(payloads(sent), expected);
    router->dispatch(nul("13|1|100|0|ARCA|0|1|1|300|1|"));
    router->dispatch(nul("4|100|310|Can't find the subscribed market depth||0|"));
    // Also shows that the two late frames did not bring a route back.
    EXPECT_EQ(router->open_routes(), 0u);
}

// After 1101 the router cancels each of the three streams under its old id and requests it again
// under a new one, while the caller keeps the same subscription object.
TEST_F(RouterFixture, DataLost1101ResetsDepthAndRequestsAgainUnderNewIds) {
    auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
    auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
    auto md = router->open_market_data(stock_contract("AAPL"), "233", false, false);
    std::vector<Notice> notices;
    router->set_notice_handler([&](const Notice& n) { notices.push_back(n); });
    sent.clear();
    // Without this step the tick-by-tick request would be held back in delayed, and the count of
    // six below would be five.
    clock += tick_by_tick_request_spacing;  // TWS's spacing of tick-by-tick requests has passed
    router->dispatch(nul("4|-1|1102|restored - data maintained||0|"));
    // 1102 says the data was kept, so it reaches the notice handler but causes no requests.
    EXPECT_TRUE(sent.empty());
    router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].code, 1101);
    auto p = payloads(sent);
    // Three cancels and three new requests. The cancels are counted, not compared by position, so
    // the order between streams is left open.
    ASSERT_EQ(p.size(), 6u);
    auto count = [&](const std::string& s) { return std::count(p.begin(), p.end(), s); };
    EXPECT_EQ(count(nul("11|1|100|1|")), 1);
    EXPECT_EQ(count(nul("98|101|")), 1);
    EXPECT_EQ(count(nul("2|2|102|")), 1);
    auto d = drain(*depth);
    ASSERT_EQ(d.size(), 1u);
    // The rows received so far no longer match the new request, so the consumer is told to clear
    // its book before new rows arrive.
    EXPECT_TRUE(std::holds_alternative<DepthReset>(d[0]));
    // Old ids are gone; the new ones (103..105) carry the streams.
    router->dispatch(nul("13|1|100|0|OLD|0|1|1|300|1|"));
    // The test does not assume which new id belongs to depth, so it sends a depth row to all
    // three. Exactly one may reach the depth stream, and the row for id 100 must not.
    for (int id = 103; id <= 105; ++id) router->dispatch(nul("13|1|" + std::to_string(id) + "|0|NEW|0|1|1|300|1|"));
    d = drain(*depth);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(std::get<DepthRowL2>(d[0]).market_maker, "NEW");
    EXPECT_TRUE(delayed.empty());
}

// Checks that a repeated tick-by-tick request keeps its distance from the previous one, while its
// cancel and the market data request go out at once.
TEST_F(RouterFixture, TickByTickReRequestAfter1101WaitsForTwsSpacing) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        seconds since_request;
        // The wait is what remains of the 16 second spacing: 10 seconds after the request leaves
        // 6. At exactly 16 nothing remains, so the boundary itself counts as free.
        std::optional<seconds> waits;  // nullopt: requested again at once
    };
    const Case cases[] = {
        {"right after the request", seconds(0), seconds(16)},
        {"ten seconds after", seconds(10), seconds(6)},
        {"just outside the spacing", seconds(16), std::nullopt},
        {"long after", seconds(300), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The subscriptions of the previous case were destroyed at the end of its pass and put
        // their cancels in sent.
        sent.clear();
        delayed.clear();
        auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
        auto md = router->open_market_data(stock_contract("AAPL"), "233", false, false);
        ASSERT_TRUE(trades && md);
        // Ids are read from the subscriptions because one router serves all the cases and its
        // numbers go on rising.
        const int32_t old_id = trades->request_id();
        const int32_t md_id = md->request_id();
        // Sets the age of the tick-by-tick request as the router will see it when 1101 arrives.
        clock += c.since_request;
        sent.clear();
        router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
        // Market data goes again at once; the old tick-by-tick request is cancelled at once.
        const auto p = payloads(sent);
        auto count = [&](const std::string& s) { return std::count(p.begin(), p.end(), s); };
        // The old request is cancelled even in the cases where its replacement has to wait.
        EXPECT_EQ(count(nul("98|" + std::to_string(old_id) + "|")), 1);
        EXPECT_EQ(count(nul("2|2|" + std::to_string(md_id) + "|")), 1);
        // The tick-by-tick requests sent, read back with the request decoder.
        auto tick_requests_sent = [&] {
            // Reads sent afresh on each call, so the same lambda can be used before and after the
            // delayed call runs. Other messages are skipped by their id.
            std::vector<msg::ReqTickByTick> out;
            for (const auto& s : payloads(sent)) {
                wire::FieldReader r(s);
                if (r.i32("msgId") != msg::out::req_tick_by_tick) continue;
                auto q = msg::decode_req_tick_by_tick(r);
                EXPECT_TRUE(q.has_value()) << r.error();
                if (q) out.push_back(std::move(*q));
            }
            return out;
        };
        auto tick_requests = [&] { return tick_requests_sent().size(); };
        if (!c.waits) {
            EXPECT_TRUE(delayed.empty());
            EXPECT_EQ(tick_requests(), 1u);
        } else {
            ASSERT_EQ(delayed.size(), 1u);
            EXPECT_EQ(delayed[0].after, *c.waits);
            EXPECT_EQ(tick_requests(), 0u);
            // Another 1101 meanwhile neither cancels nor asks twice.
            router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
            // Only tick-by-tick requests are counted, since this second 1101 may well send market
            // data messages again. There must still be just one delayed call, or the stream would
            // be requested twice.
            EXPECT_EQ(tick_requests(), 0u);
            EXPECT_EQ(delayed.size(), 1u);
            // Moves time to the moment the router asked for before making the call, as a real
            // timer would.
            clock += *c.waits;
            delayed[0].call();
            ASSERT_EQ(tick_requests(), 1u);
            // The stream goes on under the new id.
            const auto new_id = std::to_string(tick_requests_sent().back().req_id);
            router->dispatch(nul("99|" + new_id + "|2|1678740829|3895.25|7|0|NASDAQ||"));
            const auto items = drain(*trades);
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(std::get<TradeTick>(items[0]).price, 3895.25);
            // The request just sent starts a new spacing: another 1101 waits again.
            sent.clear();
            delayed.clear();
            router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
            // The clock has not moved since the repeat was sent, so the spacing is measured from
            // that request and not from the first one.
            EXPECT_EQ(tick_requests(), 0u);
            EXPECT_EQ(delayed.size(), 1u);
        }
    }
}

// Covers the two ways a waiting request can become pointless: its subscription is cancelled, or
// the connection closes. The delayed calls still exist and must then do nothing.
TEST_F(RouterFixture, AStreamWaitingForItsSpacingIsNeverSentOnceCancelledOrClosed) {
    auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
    auto msft = router->open_tick_by_tick(stock_contract("MSFT"), "AllLast", 0, false);
    ASSERT_TRUE(trades && msft);
    router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
    // Both requests were made at the current clock time, so both have to wait, each with its own
    // delayed call.
    ASSERT_EQ(delayed.size(), 2u);
    // Removes the opening requests and the cancels of the old ids, so anything found later was
    // sent after this point.
    sent.clear();
    trades->cancel();
    EXPECT_TRUE(sent.empty());  // never at TWS under its new id: nothing to cancel
    router->close("TWS closed the connection");
    clock += tick_by_tick_request_spacing;
    // Runs the calls after the cancel and the close, with the spacing over, so that time is no
    // longer a reason for sending nothing.
    for (auto& d : delayed) d.call();
    EXPECT_TRUE(sent.empty());
    bool ended = false;
    drain(*msft, &ended);
    // A stream still waiting to be requested again is ended by close like the others, so its
    // consumer does not wait for ever.
    EXPECT_TRUE(ended);
}

// An error can mean that TWS has already dropped the request. Cancelling it or requesting it again
// would then be wrong, while a mere advisory must leave it active.
TEST_F(RouterFixture, ARequestTwsEndedIsNeitherCancelledNorRequestedAgain) {
    struct Case {
        const char* name;
        // Code and text joined by the separator, because the string is placed as it stands inside
        // the ERR_MSG payload below.
        std::string error;  // ERR_MSG for request 100 (a depth request)
        bool ended_at_tws;
    };
    // A code the router does not know, such as 12345, counts as the end of the request. The codes
    // that leave it running are the exceptions, and the last five rows pin those.
    const Case cases[] = {
        {"no permission", "354|Requested market data is not subscribed.", true},
        {"too many depth requests", "309|Max number (3) of market depth requests has been reached", true},
        {"unknown symbol", "200|No security definition has been found for the request", true},
        {"unknown code", "12345|Something new", true},
        {"depth halted: cancelled before the new request", "316|Market depth data has been HALTED.", false},
        {"reset advisory", "317|Market depth data has been RESET.", false},
        {"warning band", "2152|Exchanges - Depth: ARCA", false},
        {"delayed data advisory", "10167|Displaying delayed market data.", false},
        {"needs a subscription, may still send", "10089|Requires additional subscription", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new router for each row keeps the state left by one error out of the next, and makes
        // the depth request 100 again, as the payload expects.
        router = std::make_shared<Router>(io.get_executor(), [this](std::string f) { sent.push_back(std::move(f)); });
        router->set_server_version(200);
        router->set_next_request_id(100);
        auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
        ASSERT_TRUE(depth);
        router->dispatch(nul("4|100|" + c.error + "||0|"));
        sent.clear();
        router->dispatch(nul("4|-1|1101|restored - data lost||0|"));
        // For a request still active, 1101 sends messages; for an ended one it sends none.
        EXPECT_EQ(sent.empty(), c.ended_at_tws);
        sent.clear();
        depth->cancel();
        // The same expectation for an explicit cancel. An active request was moved to a new id by
        // the 1101 above and still needs its cancel.
        EXPECT_EQ(sent.empty(), c.ended_at_tws);
    }
}

// close must not lose what has already been queued: the consumer reads the remaining row first and
// sees the end after it.
TEST_F(RouterFixture, CloseEndsStreamsAfterQueuedItemsAndRefusesNewRequests) {
    auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
    router->dispatch(nul("13|1|100|0|ARCA|0|1|1|300|1|"));
    router->close("TWS closed the connection");
    bool ended = false;
    EXPECT_EQ(drain(*depth, &ended).size(), 1u);
    EXPECT_TRUE(ended);
    auto again = router->open_depth(stock_contract("AAPL"), 5, true);
    ASSERT_FALSE(again);
    // The reason given to close is passed on to later callers, so they learn why their request was
    // refused.
    EXPECT_NE(again.error().find("TWS closed the connection"), std::string::npos);
    sent.clear();
    depth->cancel();
    EXPECT_TRUE(sent.empty());  // nothing goes out on a closed connection
}

// Frames that arrive in one read should cost the consumer one wake, not one for each frame. The
// sizes of the batches it receives show that.
TEST_F(RouterFixture, ARunOfFramesReachesAWaitingConsumerTogetherWithOneWake) {
    auto sub = router->open_depth(stock_contract("AAPL"), 5, true);
    auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);
    ASSERT_TRUE(sub && trades);
    std::vector<std::size_t> runs;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The same vector is passed to next_some each time and its size is recorded. The
            // expected 3, 1, 1 means that it holds only the latest batch; if items piled up it
            // would be 3, 4, 5.
            std::vector<DepthItem> items;
            while (co_await sub->next_some(items, 256)) runs.push_back(items.size());
        },
        boost::asio::detached);
    io.poll();  // the consumer now waits
    // One read's frames, the two streams interleaved and a connection notice among them.
    const std::string row = nul("13|1|100|0|ARCA|0|1|1|300|1|");
    const std::string trade = nul("99|101|1|1700000000|187.5|100|0|ARCA||");
    const std::string notice = nul("4|-1|2104|Market data farm connection is OK:usfarm||0|");
    std::vector<Notice> notices;
    router->set_notice_handler([&](const Notice& n) { notices.push_back(n); });
    // The views point into row, trade and notice, which stay in scope while the run is dispatched.
    // Three of the five frames belong to the depth stream.
    const std::vector<std::string_view> run = {row, trade, row, notice, row};
    router->dispatch_all(run);
    io.poll();
    // Rows delivered one by one would show as 1, 1, 1. The trade and the notice between them must
    // not split the batch.
    EXPECT_EQ(runs, std::vector<std::size_t>{3});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, 2104);
    bool ended = false;
    // The trade stream has no waiting consumer, so its item just stays queued until it is drained
    // here.
    EXPECT_EQ(drain(*trades, &ended).size(), 1u);

    // A single frame is a run of one.
    router->dispatch(row);
    io.poll();
    EXPECT_EQ(runs, (std::vector<std::size_t>{3, 1}));
    // The end of the connection ends the stream after what was delivered.
    router->dispatch(row);
    router->close("TWS closed the connection");
    io.run();
    // The row dispatched just before close still arrives as its own batch. The end then stops the
    // loop without recording an empty one.
    EXPECT_EQ(runs, (std::vector<std::size_t>{3, 1, 1}));
}

// Grouping a run by stream must not change the order within a stream, nor lose items of a request
// whose route goes away during the run.
TEST_F(RouterFixture, ARunKeepsTwsOrderAcrossRequestsThatEndInIt) {
    // A contract-details request that ends mid-run still gets what came before its end,
    // and rows for the depth request before and after it keep their order.
    auto depth = router->open_depth(stock_contract("AAPL"), 5, true);
    auto details = router->open_contract_details(stock_contract("AAPL"));
    ASSERT_TRUE(depth && details);
    const std::string row1 = nul("13|1|100|0|ARCA|0|1|1|300|1|");
    const std::string row2 = nul("13|1|100|1|NSDQ|0|1|1|200|1|");
    const std::string end = nul("52|1|101|");
    const std::string late_row = nul("13|1|100|2|BATS|0|1|1|100|1|");
    // The end of request 101 sits between two rows for request 100, so the route table changes
    // while the run is being handled.
    const std::vector<std::string_view> run = {row1, end, row2, late_row};
    router->dispatch_all(run);
    auto rows = drain(*depth);
    // All three rows arrive, including the two that follow the end of the other request.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<DepthRowL2>(rows[0]).market_maker, "ARCA");
    EXPECT_EQ(std::get<DepthRowL2>(rows[2]).market_maker, "BATS");
    bool ended = false;
    auto d = drain(*details, &ended);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ContractDataEnd>(d[0]));
    // The end marker is itself delivered as an item, and only then is the stream finished.
    EXPECT_TRUE(ended);
}

// A details request finishes in one of two ways, an end message or an error. Here 100 succeeds and
// 101 fails, with the failure coming first, so one must not affect the other.
TEST_F(RouterFixture, ContractDetailsEndOrFail) {
    auto ok = router->open_contract_details(stock_contract("AAPL"));
    auto bad = router->open_contract_details(stock_contract("NOPE"));
    ASSERT_TRUE(ok && bad);
    router->dispatch(nul("4|101|2158|Sec-def data farm connection is OK||0|"));  // notice: keeps waiting
    router->dispatch(nul("4|101|200|No security definition has been found for the request||0|"));
    router->dispatch(nul("52|1|100|"));
    auto a = drain(*ok);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ContractDataEnd>(a[0]));
    bool ended = false;
    auto b = drain(*bad, &ended);
    // Only the 200 error is there: the 2158 notice neither ended the request nor left an item in
    // its stream.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(std::get<ErrorItem>(b[0]).text(), "[200] No security definition has been found for the request");
    EXPECT_TRUE(ended);
}

TEST_F(RouterFixture, ContractFieldsThatWouldBreakTheFramingAreRefused) {
    // The length 5 keeps the NUL inside the symbol. NUL closes a field on the wire, so AA and PL
    // would become two fields and shift all those after them.
    auto r = router->open_depth(stock_contract(std::string("AA\0PL", 5)), 5, true);
    EXPECT_FALSE(r);
    // The refusal has to come before anything is sent, since half a request can't be taken back.
    EXPECT_TRUE(sent.empty());
}

}  // namespace

namespace {

// An ERR_MSG with id -1 belongs to no request, so the log is where it can be seen even when no
// notice handler is set, as here.
TEST_F(RouterFixture, ConnectionLevelMessagesAreLoggedAsWarnings) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Sends the log output to the string stream for this test, so that the formatted line can be
    // examined.
    varnholt::log::reset_for_tests(sink, varnholt::log::Options{false});
    router->dispatch(nul("4|-1|1100|Connectivity between IB and Trader Workstation has been lost.||0|"));
    // Flushed before the text is read, in case the line is still held in a buffer.
    varnholt::log::ibkr().flush();
    const std::string text = out.str();
    // Three separate searches for the level, the logger name and the message with its code, so the
    // test does not depend on the timestamp or the exact layout of the line.
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("varnholt::ibkr"), std::string::npos) << text;
    EXPECT_NE(text.find("[1100] Connectivity between IB and Trader Workstation has been lost."), std::string::npos)
        << text;
}

}  // namespace

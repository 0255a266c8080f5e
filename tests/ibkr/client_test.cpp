// The client against varnholt-sim on real loopback sockets.
#include "varnholt/ibkr/client.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/market.hpp"
#include "support/frames.hpp"
#include "support/wait.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

namespace asio = boost::asio;
using namespace varnholt::ibkr;
using namespace std::chrono_literals;
using varnholt::sim::Gateway;
using varnholt::sim::GatewayOptions;
using Fields = std::vector<std::string>;
namespace out = msg::out;

// The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not contain.
// This one records the failure and leaves with co_return, so it fits only coroutines that return
// no value. The condition may itself contain a co_await.
#define CO_REQUIRE(cond)                              \
    if (!(cond)) {                                    \
        ADD_FAILURE() << "requirement failed: " #cond; \
        co_return;                                    \
    }

// Coroutine waits: the test's io_context runs on this thread. next_within throws
// on a hang, so the test fails instead of stalling.
using varnholt::testing::co_eventually;
using varnholt::testing::next_within;

// Reads up to n items, one at a time, and leaves later ones for the next call. If the stream ends
// early the result is shorter, so callers check the size before they index into it.
template <class Item>
asio::awaitable<std::vector<Item>> take(Subscription<Item>& s, std::size_t n) {
    std::vector<Item> out;
    while (out.size() < n) {
        auto item = co_await next_within(s);
        if (!item) break;
        out.push_back(std::move(*item));
    }
    co_return out;
}

// Gateway, client and test body share one io_context that a single thread runs. The body can
// therefore read the gateway's records and its own vectors without locks, but nothing else
// advances until it suspends in a co_await. A test calls start_sim first and then run.
struct ClientTest : ::testing::Test {
    asio::io_context io;
    std::unique_ptr<Gateway> sim;

    // Port 0 lets the kernel pick a free port, which address() reads back. A second call replaces
    // the gateway, and with it the recorded requests.
    void start_sim(varnholt::sim::Script script = {}) {
        GatewayOptions o;
        o.port = 0;
        o.script = std::move(script);
        sim = std::make_unique<Gateway>(io.get_executor(), o);
        sim->start();
    }

    // Needs start_sim to have run, since it reads the port from the gateway.
    std::string address() const { return "127.0.0.1:" + std::to_string(sim->port()); }

    // Turns a failed connect into an exception, which run() rethrows into the test, so callers get
    // a client without checking. Tests that expect a failure or pass options call Client::connect
    // themselves.
    asio::awaitable<std::shared_ptr<Client>> connect(int32_t client_id = 17) {
        auto r = co_await Client::connect(io.get_executor(), address(), client_id);
        if (!r) throw std::runtime_error("connect failed: " + r.error());
        co_return *r;
    }

    // Returns copies of the field lists in the order the gateway lists them, so a result stays as
    // it was when more requests arrive.
    std::vector<Fields> requests_with(int32_t msg_id) const {
        std::vector<Fields> out;
        for (const auto& r : sim->requests()) {
            if (r.msg_id == msg_id) out.push_back(r.fields);
        }
        return out;
    }

    // Runs one test body to its end. A coroutine lambda reaches its captures through the closure
    // object, so the closure must outlive the coroutine; here it is held by the body parameter
    // until run returns.
    void run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr error;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            // Stopping the gateway when the body finishes lets run_for return as soon as nothing
            // else is pending, instead of sitting out the 30 s.
            if (sim) sim->stop();
        });
        io.run_for(30s);
        // Checked before the exception, because a body that did not finish has left error empty
        // and would otherwise look like a pass.
        ASSERT_TRUE(done) << "test body did not finish";
        if (error) std::rethrow_exception(error);
    }
};

// A field counts once its closing bar is read, just as a field on the wire ends with a terminator.
// "71|2|17||" therefore gives four fields, the last one empty, and characters after the final bar
// would not appear.
Fields split(const std::string& s) {
    Fields out;
    std::string cur;
    for (char c : s) {
        if (c == '|') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

TEST_F(ClientTest, HandshakeAndRequestsAsTheGatewayRecordsThem) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect(17);
        EXPECT_EQ(client->server_version(), 200);
        EXPECT_EQ(client->managed_accounts(), std::vector<std::string>{"DU1234567"});
        auto c = stock_contract("AAPL");
        auto depth = co_await client->req_market_depth(c, 20, true);
        auto trades = co_await client->req_tick_by_tick(c, "AllLast", 0, false);
        auto md = co_await client->req_market_data(c, "233", false, false);
        auto details = co_await client->req_contract_details(c);
        CO_REQUIRE(depth && trades && md && details);
        // The client picks the request ids, so the expected messages are built from the ids the
        // subscriptions report. They are copied to strings here because the subscriptions are
        // dropped further down.
        const auto d = std::to_string(depth->request_id());
        const auto t = std::to_string(trades->request_id());
        const auto m = std::to_string(md->request_id());
        // The client offers versions 164 to 200 and this gateway settles on 200, which is the
        // version checked above.
        EXPECT_EQ(requests_with(varnholt::sim::recorded_handshake), (std::vector<Fields>{Fields{"API", "v164..200"}}));
        EXPECT_EQ(requests_with(out::start_api), std::vector<Fields>{split("71|2|17||")});
        EXPECT_EQ(requests_with(out::req_mkt_depth), std::vector<Fields>{split("10|5|" + d + "|0|AAPL|STK||0|||SMART||USD|||20|1||")});
        EXPECT_EQ(requests_with(out::req_tick_by_tick), std::vector<Fields>{split("97|" + t + "|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0|")});
        EXPECT_EQ(requests_with(out::req_mkt_data), std::vector<Fields>{split("1|11|" + m + "|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||")});
        // Contract details come back as a list without a subscription, so there is no id to ask
        // for. The id is taken from field 2 of the recorded request itself, and the comparison
        // then covers the other fields. The size check guards the indexing.
        CO_REQUIRE(requests_with(out::req_contract_data).size() == 1);
        EXPECT_EQ(requests_with(out::req_contract_data)[0], split("9|8|" + requests_with(out::req_contract_data)[0][2] + "|0|AAPL|STK||0|||SMART||USD|||0||||"));

        // Dropping each subscription cancels it at TWS with the matching message.
        depth = Subscription<DepthItem>{};
        // Overwriting the result with an empty subscription destroys the live one, which is what
        // sends the cancel.
        trades = Subscription<TradeItem>{};
        md = Subscription<MarketDataItem>{};
        // The cancels still have to cross the socket, so the gateway's counts are polled before
        // the messages are compared.
        EXPECT_TRUE(co_await co_eventually([&] {
            return sim->request_count(out::cancel_mkt_depth) == 1 && sim->request_count(out::cancel_tick_by_tick) == 1 && sim->request_count(out::cancel_mkt_data) == 1;
        }));
        EXPECT_EQ(requests_with(out::cancel_mkt_depth), std::vector<Fields>{split("11|1|" + d + "|1|")});
        EXPECT_EQ(requests_with(out::cancel_tick_by_tick), std::vector<Fields>{split("98|" + t + "|")});
        EXPECT_EQ(requests_with(out::cancel_mkt_data), std::vector<Fields>{split("2|2|" + m + "|")});
    });
}

// One gateway serves the whole table and gets a new script per row. Rows with an address of their
// own do not reach it and fail on the address, the name lookup or the TCP connect.
TEST_F(ClientTest, ConnectFailuresCarryClearTexts) {
    // A port nobody listens on: bind, read the port, close.
    uint16_t closed_port = 0;
    {
        asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        const char* name;
        std::function<void(varnholt::sim::Script&)> script;
        std::string address;  // empty = the sim
        std::string expected;
        // When set, the entire error text must match; otherwise expected only has to occur
        // somewhere in it.
        bool exact = false;
    };
    // Versions 163 and 201 lie directly outside the offered range of 164 to 200, so they test both
    // of its edges.
    const std::vector<Case> cases = {
        {"client id in use", [](auto& s) { s.client_ids_in_use = {17}; }, "",
         "[326] Unable to connect as the client id is already in use"},
        {"close during handshake", [](auto& s) { s.close_during_handshake = true; }, "",
         "The server may be rejecting connections from this host: early eof", true},
        {"hang in handshake", [](auto& s) { s.hang_in_handshake = true; }, "", "timed out waiting for the TWS handshake",
         true},
        {"server version 163", [](auto& s) { s.server_version = 163; }, "", "unsupported server version 163"},
        {"server version 201", [](auto& s) { s.server_version = 201; }, "", "unsupported server version 201"},
        {"refused", nullptr, "127.0.0.1:" + std::to_string(closed_port), "Connection refused"},
        {"unresolvable", nullptr, "no-such-host.invalid:7497", "cannot resolve TWS host 'no-such-host.invalid'"},
        {"no port", nullptr, "localhost", "invalid TWS address 'localhost'"},
    };
    start_sim();
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            varnholt::sim::Script s;
            if (c.script) c.script(s);
            // Every row starts from a default script, so a fault set for one row is gone in the
            // next.
            sim->set_script(s);
            ConnectOptions options;
            // The hanging handshake waits out this limit in full, so it has to be short against
            // the 30 s that run() allows.
            options.handshake_timeout = 300ms;
            // Not inline in the co_await: GCC 12 destroys ?: temporaries there twice.
            const std::string target = c.address.empty() ? address() : c.address;
            auto r = co_await Client::connect(io.get_executor(), target, 17, options);
            if (r) {
                ADD_FAILURE() << c.name << ": connected";
                // A connected result has no error text to compare, so the row is reported and the
                // loop goes on with the others.
                continue;
            }
            if (c.exact) {
                EXPECT_EQ(r.error(), c.expected) << c.name;
            } else {
                EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
            }
        }
        // The gateway's own in-use check: a second live connection with the same id.
        sim->set_script({});
        // Held in a variable so that its connection is still open when the second attempt asks for
        // id 5.
        auto first = co_await connect(5);
        auto second = co_await Client::connect(io.get_executor(), address(), 5);
        CO_REQUIRE(!second);
        EXPECT_NE(second.error().find("326"), std::string::npos) << second.error();
    });
}

TEST_F(ClientTest, EveryItemKindArrivesInOrder) {
    varnholt::sim::Script script;
    // Scripted errors arrive ahead of a stream's data. Their code decides the item kind: 2152 and
    // 10167 come out as a Notice, 354 and 10190 as an ErrorItem. Neither kind ends the stream, as
    // the data read after them shows.
    script.depth.errors = {{2152, "Exchanges - Depth: ARCA; Top: BYX"}, {354, "Not subscribed to market depth"}};
    script.market_data.errors = {{10167, "Displaying delayed market data."}};
    script.tick_by_tick.errors = {{10190, "Max number of tick-by-tick requests has been reached."}};
    start_sim(script);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto c = stock_contract("MSFT");
        auto depth = co_await client->req_market_depth(c, 5, true);
        auto plain_c = c;
        plain_c.exchange = "ARCA";
        auto plain = co_await client->req_market_depth(plain_c, 3, false);
        auto trades = co_await client->req_tick_by_tick(c, "AllLast", 0, false);
        auto md = co_await client->req_market_data(c, "233", false, false);
        CO_REQUIRE(depth && plain && trades && md);

        // Twelve items: the two scripted errors, then five bids and five asks.
        auto d = co_await take(*depth, 12);
        CO_REQUIRE(d.size() == 12);
        EXPECT_EQ(std::get<Notice>(d[0]).code, 2152);
        EXPECT_EQ(std::get<ErrorItem>(d[1]).text(), "[354] Not subscribed to market depth");
        for (std::size_t i = 2; i < 12; ++i) {
            const auto& row = std::get<DepthRowL2>(d[i]);
            EXPECT_EQ(row.operation, 0);
            EXPECT_EQ(row.side, i < 7 ? 1 : 0);  // bids first, then asks
            // Positions restart at 0 for the asks. Items 2 to 6 are bids at positions 0 to 4, and
            // item 7 is the first ask, with (7 - 2) % 5 = 0.
            EXPECT_EQ(row.position, static_cast<int32_t>((i - 2) % 5));
            EXPECT_TRUE(row.smart_depth);
            EXPECT_FALSE(row.market_maker.empty());
        }
        // The scripted depth errors apply to this request too, so eight items are two errors and
        // three rows per side.
        auto p = co_await take(*plain, 8);
        CO_REQUIRE(p.size() == 8);
        // Without smart depth the first row, at index 2, arrives as a DepthRow and not as a
        // DepthRowL2.
        EXPECT_TRUE(std::holds_alternative<DepthRow>(p[2]));

        // A request call returning does not mean the gateway has read the request. Both must be
        // there before the burst, since the counts below rely on both streams getting the two
        // trades.
        CO_REQUIRE(co_await co_eventually([&] { return sim->request_count(out::req_tick_by_tick) == 1 && sim->request_count(out::req_mkt_data) == 1; }));
        sim->trade_burst(2);
        // One scripted error and the two trades.
        auto t = co_await take(*trades, 3);
        CO_REQUIRE(t.size() == 3);
        EXPECT_EQ(std::get<ErrorItem>(t[0]).code, 10190);
        const auto& tick = std::get<TradeTick>(t[1]);
        EXPECT_GT(tick.price, 0);
        EXPECT_GT(tick.size, 0);
        EXPECT_FALSE(tick.exchange.empty());
        // Rejects a zero, or a time of day, where seconds since the epoch are expected.
        EXPECT_GT(tick.time, 1'600'000'000);

        // 10167 notice, 81, 58, bid/ask price+size, 49, 45, then per trade 4, 5, 8, 48.
        auto m = co_await take(*md, 17);
        CO_REQUIRE(m.size() == 17);
        EXPECT_EQ(std::get<Notice>(m[0]).code, 10167);
        EXPECT_EQ(std::get<TickReqParams>(m[1]).min_tick, 0.01);
        EXPECT_EQ(std::get<MarketDataType>(m[2]).type, 1);
        EXPECT_EQ(std::get<PriceTick>(m[3]).tick_type, 1);
        EXPECT_EQ(std::get<SizeTick>(m[4]).tick_type, 0);
        EXPECT_EQ(std::get<GenericTick>(m[7]).tick_type, 49);
        EXPECT_EQ(std::get<StringTick>(m[8]).tick_type, 45);
        // Nine items come before the trades and a trade brings four, the last of them tick 48. The
        // two ticks 48 are thus at 9 + 3 = 12 and 9 + 7 = 16.
        const auto& rtv = std::get<StringTick>(m[12]);
        EXPECT_EQ(rtv.tick_type, 48);
        // Five semicolons separate the six parts of the value.
        EXPECT_EQ(std::count(rtv.value.begin(), rtv.value.end(), ';'), 5) << rtv.value;
        EXPECT_EQ(std::get<StringTick>(m[16]).tick_type, 48);
    });
}

TEST_F(ClientTest, DepthReset317AndBurst) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto depth = co_await client->req_market_depth(stock_contract("NVDA"), 10, true);
        CO_REQUIRE(depth);
        // Reads the initial book of ten rows per side to its end, so that the next item must come
        // from the reset.
        CO_REQUIRE((co_await take(*depth, 20)).size() == 20);
        sim->depth_reset();
        // 22 items: the error 317, a DepthReset, and the 20 rows of the new book. The reset has to
        // precede the rows, or a reader would insert them into the old book.
        auto r = co_await take(*depth, 22);
        CO_REQUIRE(r.size() == 22);
        EXPECT_EQ(std::get<ErrorItem>(r[0]).code, 317);
        EXPECT_TRUE(std::holds_alternative<DepthReset>(r[1]));
        EXPECT_EQ(std::get<DepthRowL2>(r[2]).operation, 0);
        sim->depth_burst(5000);
        // None of the 5000 rows may be lost. If one were, take would find the stream silent and
        // next_within would throw.
        auto burst = co_await take(*depth, 5000);
        EXPECT_EQ(burst.size(), 5000u);
    });
}

// An empty list and an error are different results. EMPTY is a known symbol with no entries and
// succeeds with an empty vector, while ZZZZ is in neither scripted map and fails with code 200.
TEST_F(ClientTest, ContractDetailsWithNoneOneSeveralOrAnError) {
    varnholt::sim::Script script;
    script.contract_details_count = {{"AAPL", 1}, {"MSFT", 3}, {"EMPTY", 0}};
    script.contract_details_error = {{"BAD", {10092, "Deep market data is not supported"}}};
    start_sim(script);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto one = co_await client->req_contract_details(stock_contract("AAPL"));
        CO_REQUIRE(one && one->size() == 1);
        EXPECT_EQ((*one)[0].long_name, "APPLE INC");
        EXPECT_EQ((*one)[0].industry, "Technology");
        EXPECT_EQ((*one)[0].category, "Computers");
        auto several = co_await client->req_contract_details(stock_contract("MSFT"));
        CO_REQUIRE(several);
        // The entries are gathered into one result, so the call returns only after the last of the
        // three.
        EXPECT_EQ(several->size(), 3u);
        auto none = co_await client->req_contract_details(stock_contract("EMPTY"));
        CO_REQUIRE(none);
        EXPECT_TRUE(none->empty());
        auto unknown = co_await client->req_contract_details(stock_contract("ZZZZ"));
        CO_REQUIRE(!unknown);
        EXPECT_EQ(unknown.error(), "[200] No security definition has been found for the request");
        auto bad = co_await client->req_contract_details(stock_contract("BAD"));
        CO_REQUIRE(!bad);
        EXPECT_EQ(bad.error(), "[10092] Deep market data is not supported");
    });
}

TEST_F(ClientTest, EndOfConnectionEndsEveryStream) {
    varnholt::sim::Script script;
    // The gateway closes the connection by itself after the third trade, although the burst below
    // asks for ten.
    script.tick_by_tick.drop_after = 3;
    start_sim(script);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto depth = co_await client->req_market_depth(stock_contract("TSLA"), 5, true);
        auto md = co_await client->req_market_data(stock_contract("TSLA"), "233", false, false);
        auto trades = co_await client->req_tick_by_tick(stock_contract("TSLA"), "AllLast", 0, false);
        CO_REQUIRE(depth && md && trades);
        // The burst must find the tick-by-tick request in place, since its trades are what
        // triggers the drop.
        CO_REQUIRE(co_await co_eventually([&] { return sim->request_count(out::req_tick_by_tick) == 1; }));
        sim->trade_burst(10);
        // The gateway drops the connection after 3 trades: exactly those arrive, then the end.
        std::size_t got = 0;
        // An empty item marks the end of the stream. A stream that stayed open without data would
        // make next_within throw, so leaving the loop already proves that it ended.
        while (auto item = co_await next_within(*trades)) {
            EXPECT_TRUE(std::holds_alternative<TradeTick>(*item));
            ++got;
        }
        EXPECT_EQ(got, 3u);
        std::size_t rows = 0;
        while (co_await next_within(*depth)) ++rows;
        EXPECT_EQ(rows, 10u);  // queued items still come before the end
        // Only the end matters here, so the queued market data is read and discarded.
        while (co_await next_within(*md)) {
        }
        auto reason = client->disconnect_reason();
        CO_REQUIRE(reason.has_value());
        EXPECT_EQ(*reason, "TWS closed the connection");
        // After the loss a new request fails at once and carries the reason, instead of giving a
        // stream that would stay silent.
        auto later = co_await client->req_market_depth(stock_contract("TSLA"), 5, true);
        CO_REQUIRE(!later);
        EXPECT_NE(later.error().find("TWS closed the connection"), std::string::npos);
    });
}

// Compares the two ways TWS reports a restored link. After 1102 the subscriptions are still in
// force and nothing is sent again; after 1101 they are lost, and the client must make the requests
// anew on the same subscription objects.
TEST_F(ClientTest, Connectivity1101ResetsAndRequestsAgain) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        std::vector<Notice> notices;
        ConnectOptions options;
        options.on_connection_notice = [&](const Notice& n) { notices.push_back(n); };
        auto r = co_await Client::connect(io.get_executor(), address(), 3, options);
        CO_REQUIRE(r);
        auto client = *r;
        auto depth = co_await client->req_market_depth(stock_contract("SPY"), 2, true);
        auto trades = co_await client->req_tick_by_tick(stock_contract("SPY"), "AllLast", 0, false);
        auto md = co_await client->req_market_data(stock_contract("SPY"), "233", false, false);
        CO_REQUIRE(depth && trades && md);
        CO_REQUIRE((co_await take(*depth, 4)).size() == 4);
        CO_REQUIRE(co_await co_eventually([&] { return sim->request_count(out::req_mkt_data) == 1 && sim->request_count(out::req_tick_by_tick) == 1; }));

        sim->send_connection_code(1100);
        sim->send_connection_code(1102);
        // The three farm notices sent at connect count towards the five, so reaching five means
        // that 1102 has been handled and the request count below can be judged.
        EXPECT_TRUE(co_await co_eventually([&] { return notices.size() >= 5; }));  // 2104, 2106, 2158, 1100, 1102
        EXPECT_EQ(sim->request_count(out::req_mkt_depth), 1u);

        sim->send_connection_code(1101);
        // Five items: a DepthReset, then two bids and two asks of the fresh book. The reader keeps
        // its subscription and sees only the reset.
        auto after = co_await take(*depth, 5);
        CO_REQUIRE(after.size() == 5);
        EXPECT_TRUE(std::holds_alternative<DepthReset>(after[0]));
        for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(std::get<DepthRowL2>(after[i]).operation, 0);
        EXPECT_TRUE(co_await co_eventually([&] { return sim->request_count(out::req_mkt_depth) == 2 && sim->request_count(out::req_mkt_data) == 2; }));
        // Tick-by-tick goes again only after TWS's per-instrument spacing (timed in the router tests).
        EXPECT_EQ(sim->request_count(out::req_tick_by_tick), 1u);
        // The subscription goes on reporting its first id. That id is cancelled, and the new
        // request goes out under another one, so late rows of the old request cannot be taken for
        // the new book.
        EXPECT_EQ(requests_with(out::cancel_mkt_depth), std::vector<Fields>{split("11|1|" + std::to_string(depth->request_id()) + "|1|")});
        // Field 2 of a depth request is the request id and field 4 the symbol.
        auto again = requests_with(out::req_mkt_depth).back();
        EXPECT_NE(again[2], std::to_string(depth->request_id()));
        EXPECT_EQ(again[4], "SPY");
        EXPECT_EQ(notices.back().code, 1101);
    });
}

TEST_F(ClientTest, GarbageFromTheGatewayIsHandledWithoutEndingTheStream) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto depth = co_await client->req_market_depth(stock_contract("ABAT"), 1, true);
        CO_REQUIRE(depth);
        CO_REQUIRE((co_await take(*depth, 2)).size() == 2);
        const std::string id = std::to_string(depth->request_id());
        const auto frame = [](const std::string& fields) { return varnholt::testing::framed(varnholt::testing::nul(fields)); };
        // Five frames go out in one write and three of them give items. A bad field in a message
        // with a readable request id is reported on that stream, whereas an unknown message or an
        // unreadable id belongs to no stream and is passed over. The valid row at the end shows
        // that decoding carried on.
        sim->send_raw(frame("13|1|" + id + "|0|ARCA|0|1|1,25|100|1|") +  // comma decimal
                      frame("77|1|2|3|") +                               // unknown message id
                      frame("13|1|x" + id + "|0|ARCA|0|1|1.25|100|1|") +  // bad request id: skipped
                      frame("4|" + id + "|2152|notice||0|") + frame("13|1|" + id + "|0|ARCA|1|1|1.25|100|1|"));
        auto items = co_await take(*depth, 3);
        CO_REQUIRE(items.size() == 3);
        // The bad price becomes an ErrorItem with the client's own code, and its text quotes the
        // offending value.
        const auto& e = std::get<ErrorItem>(items[0]);
        EXPECT_EQ(e.code, client_decode_error_code);
        EXPECT_NE(e.message.find("'1,25'"), std::string::npos) << e.message;
        EXPECT_EQ(std::get<Notice>(items[1]).code, 2152);
        EXPECT_EQ(std::get<DepthRowL2>(items[2]).price, 1.25);
        EXPECT_FALSE(client->disconnect_reason().has_value());

        // An oversize length ends the connection with a clear reason.
        sim->send_raw(std::string("\x01\x00\x00\x00", 4));
        // The four bytes just sent are a big-endian length of 0x01000000, or 16,777,216 bytes. The
        // start of the next frame cannot be found after such a length, so the stream has to end
        // here and not skip a frame as above.
        while (co_await next_within(*depth)) {
        }
        auto reason = client->disconnect_reason();
        CO_REQUIRE(reason.has_value());
        EXPECT_NE(reason->find("exceeds the limit"), std::string::npos) << *reason;
    });
}

TEST_F(ClientTest, FramesAfterACancelAreDropped) {
    varnholt::sim::Script script;
    // Makes the gateway send 20 more depth frames for a request after its cancel, like rows
    // already on their way when the cancel arrives.
    script.depth.frames_after_cancel = 20;
    start_sim(script);
    run([&]() -> asio::awaitable<void> {
        auto client = co_await connect();
        auto first = co_await client->req_market_depth(stock_contract("AAPL"), 3, true);
        CO_REQUIRE(first);
        // Three rows per side; reading them leaves the first stream empty before the cancel.
        CO_REQUIRE((co_await take(*first, 6)).size() == 6);
        // Copied before the cancel, for the comparison of ids at the end.
        const auto first_id = first->request_id();
        first->cancel();
        auto second = co_await client->req_market_depth(stock_contract("AAPL"), 3, true);
        CO_REQUIRE(second);
        // Its own book: 6 inserts, then a marker error we inject; nothing of the old id in between.
        EXPECT_TRUE(co_await co_eventually([&] { return sim->request_count(out::cancel_mkt_depth) == 1 && sim->request_count(out::req_mkt_depth) == 2; }));
        // Sent after the new book, so it closes the stretch under test: had a late row of the old
        // id slipped into this stream, the marker would not be item 7.
        sim->send_error(second->request_id(), 2152, "marker");
        auto items = co_await take(*second, 7);
        CO_REQUIRE(items.size() == 7);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(std::get<DepthRowL2>(items[i]).operation, 0);
        EXPECT_EQ(std::get<Notice>(items[6]).message, "marker");
        EXPECT_NE(first_id, second->request_id());
        bool ended = false;
        // The cancelled subscription holds no item and reports its end, so the late frames did not
        // land there either.
        EXPECT_FALSE(first->try_next(ended).has_value());
        EXPECT_TRUE(ended);
    });
}

// Descriptors of this process's TCP sockets connected to 127.0.0.1:port.
std::vector<int> sockets_to(uint16_t port) {
    std::vector<int> out;
    // Linux lists the open descriptors of a process here under their numbers, which is why the
    // file name can be parsed as an integer.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        // Skips files and pipes, and also the descriptor that the directory walk itself has open.
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // getpeername fails on a socket without a peer, which drops the gateway's listening
        // socket.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
        // Both ends of the connection live in this process. The gateway's end has the client's
        // temporary port as its peer, so only the client's end matches the port.
        if (ntohs(peer.sin_port) == port) out.push_back(fd);
    }
    return out;
}

TEST_F(ClientTest, SocketIsCloseOnExecWithKeepAlive) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        // "localhost" may resolve to ::1 first, where the sim does not listen: the
        // socket of the second attempt is the one that must carry the flags.
        auto r = co_await Client::connect(io.get_executor(), "localhost:" + std::to_string(sim->port()), 17);
        CO_REQUIRE(r);
        const auto fds = sockets_to(sim->port());
        // Exactly one match also means that a failed first attempt has left no second socket
        // connected to the gateway.
        CO_REQUIRE(fds.size() == 1);
        const int flags = ::fcntl(fds[0], F_GETFD);
        // fcntl returns -1 on failure, and -1 has all bits set, so the flag test below would pass
        // without this check.
        EXPECT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC) << "the TWS socket would be inherited by exec'd processes";
        int keep_alive = 0;
        socklen_t len = sizeof keep_alive;
        EXPECT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_KEEPALIVE, &keep_alive, &len), 0);
        EXPECT_EQ(keep_alive, 1);
    });
}

// Both ways of letting go of a client must look the same to TWS: a cancel per open stream, then
// the close, after which the client id is free again.
TEST_F(ClientTest, CloseCancelsEveryRequestThenClosesAndFreesTheClientId) {
    struct Case {
        const char* name;
        bool release;  // drop the last reference instead of calling close()
    };
    for (const Case c : {Case{"close()", false}, Case{"last reference dropped", true}}) {
        SCOPED_TRACE(c.name);
        // The first pass leaves the io_context stopped, and run_for on a stopped context returns
        // at once. On the first pass the restart changes nothing.
        io.restart();
        // A new gateway for each pass starts with an empty record, so the exact lists below hold
        // only this pass's messages.
        start_sim();
        run([&]() -> asio::awaitable<void> {
            auto client = co_await connect(17);
            auto arca = stock_contract("MSFT");
            // A single venue without smart depth, so that the cancels below show both values of
            // the flag: 1 for the SMART request and 0 for this one.
            arca.exchange = "ARCA";
            auto smart = co_await client->req_market_depth(stock_contract("MSFT"), 5, true);
            auto plain = co_await client->req_market_depth(arca, 5, false);
            auto trades = co_await client->req_tick_by_tick(stock_contract("MSFT"), "AllLast", 0, false);
            auto md = co_await client->req_market_data(stock_contract("MSFT"), "233", false, false);
            CO_REQUIRE(smart && plain && trades && md);
            // Waits until the gateway has the last two requests, so that the cancels refer to
            // requests it knows.
            CO_REQUIRE(co_await co_eventually([&] { return sim->request_count(out::req_mkt_data) == 1 && sim->request_count(out::req_tick_by_tick) == 1; }));
            // The ids are read after the streams have ended and, in the second pass, after the
            // client is gone; the subscription itself keeps its id.
            const auto id = [](const auto& sub) { return std::to_string(sub->request_id()); };
            if (c.release) {
                // The four subscriptions are still held at this point, so the pass also shows that
                // they do not keep the connection open.
                client.reset();
            } else {
                client->close();
            }
            // Every stream ends at once: whatever was queued, then the end.
            while (co_await next_within(*smart)) {
            }
            while (co_await next_within(*plain)) {
            }
            while (co_await next_within(*trades)) {
            }
            while (co_await next_within(*md)) {
            }
            if (!c.release) {
                EXPECT_EQ(client->disconnect_reason(), std::optional<std::string>("closed by the client"));
                co_await client->wait_closed();
            } else {
                // With the last reference gone there is no client to wait on, so the end of the
                // connection is seen from the gateway's side.
                CO_REQUIRE(co_await co_eventually([&] { return sim->open_connections() == 0; }));
            }
            // TWS got each cancel (with the request's smart-depth flag), then the close.
            EXPECT_EQ(requests_with(out::cancel_mkt_depth), (std::vector<Fields>{split("11|1|" + id(smart) + "|1|"),
                                                              split("11|1|" + id(plain) + "|0|")}));
            EXPECT_EQ(requests_with(out::cancel_tick_by_tick), std::vector<Fields>{split("98|" + id(trades) + "|")});
            EXPECT_EQ(requests_with(out::cancel_mkt_data), std::vector<Fields>{split("2|2|" + id(md) + "|")});
            // The same client id connects again at once: TWS saw the close before it.
            auto again = co_await Client::connect(io.get_executor(), address(), 17);
            CO_REQUIRE(again);
            // One connection, the new one: the old one must be gone and not merely tolerated next
            // to it.
            EXPECT_EQ(sim->open_connections(), 1u);
            EXPECT_FALSE((*again)->disconnect_reason().has_value());
        });
    }
}

TEST_F(ClientTest, SilentGatewayIsLostIdleButAnsweringStaysUp) {
    start_sim();
    run([&]() -> asio::awaitable<void> {
        ConnectOptions options;
        // The probe interval is an eighth of the limit, so several probes can go unanswered before
        // the connection is given up.
        options.idle_probe_after = 50ms;
        options.no_data_timeout = 400ms;

        // Idle but answering: REQ_CURRENT_TIME keeps data coming. Each probe needs 50 ms
        // of quiet since the last one, so twelve of them span more than the 400 ms limit.
        auto idle = co_await Client::connect(io.get_executor(), address(), 21, options);
        CO_REQUIRE(idle);
        CO_REQUIRE(co_await co_eventually([&] { return sim->request_count(out::req_current_time) >= 12; }));
        EXPECT_FALSE((*idle)->disconnect_reason().has_value());
        EXPECT_EQ(requests_with(out::req_current_time).back(), split("49|1|"));
        (*idle)->close();
        // Lets the first connection finish closing before the second part begins, as both parts
        // read the same gateway's probe count.
        co_await (*idle)->wait_closed();

        // Silent (a vanished host that keeps the socket open): lost within the limit.
        auto silent = co_await Client::connect(io.get_executor(), address(), 22, options);
        CO_REQUIRE(silent);
        auto depth = co_await (*silent)->req_market_depth(stock_contract("AAPL"), 1, true);
        CO_REQUIRE(depth);
        // The data flows before the silence starts, so the loss is due to the silence and not to a
        // stream that never began.
        CO_REQUIRE((co_await take(*depth, 2)).size() == 2);
        sim->set_silent(true);
        // Taken after the gateway goes silent and before the body suspends again, so a higher
        // count later means probes sent during the silence. The gateway still records what it
        // receives; it only stops sending.
        const auto probes_before = sim->request_count(out::req_current_time);
        // Gets out only when the stream ends, which here must come from the timeout, because the
        // gateway keeps its socket open.
        while (co_await next_within(*depth)) {
        }
        // The 400 ms limit shows up in the text as 0.4 s.
        EXPECT_EQ((*silent)->disconnect_reason(), std::optional<std::string>("no data from TWS for 0.4 s"));
        EXPECT_GT(sim->request_count(out::req_current_time), probes_before);  // it asked before giving up
        co_await (*silent)->wait_closed();
        sim->set_silent(false);
    });
}

TEST_F(ClientTest, ServerVersionsFrom164DecodeEachGatedLayout) {
    // A FUND with a value in every gated field, served by gateways at both sides of
    // each gate: REQ_CONTRACT_DATA issuerId (176), CONTRACT_DATA fund fields (179),
    // lastTradeDate (182), ineligibility reasons (186), ERR_MSG json (166) and errorTime (194).
    ContractDetails fund = varnholt::sim::Market::details(*varnholt::sim::Market::find("AAPL"));
    // The simulated AAPL supplies the remaining fields, and the ones set here give the gated parts
    // something to carry.
    fund.symbol = "VFIAX";
    fund.sec_type = "FUND";
    fund.last_trade_date_or_contract_month = "20260320";
    // One day before the other date, so that a decoder mixing up the two fields is noticed.
    fund.last_trade_date = "20260319";
    fund.long_name = "INDEX FUND";
    // Seventeen different values, so that a shift by a single field changes the result.
    for (int i = 0; i < 17; ++i) fund.fund_fields.push_back("f" + std::to_string(i));
    fund.ineligibility_reasons = {{"1", "not for you"}, {"2", "nor now"}};
    start_sim();
    run([&]() -> asio::awaitable<void> {
        // Pairs such as 175 and 176 are the last version before a gate and the first one with it;
        // 164 and 200 are the ends of the supported range.
        for (int32_t version : {164, 165, 166, 175, 176, 178, 179, 181, 182, 185, 186, 193, 194, 200}) {
            SCOPED_TRACE(version);
            varnholt::sim::Script script;
            script.server_version = version;
            script.contract_details_for = {{"VFIAX", fund}};
            script.contract_details_error = {{"BAD", {10092, "Deep market data is not supported"}}};
            // Set before connecting, because the version is agreed in the handshake.
            sim->set_script(script);
            std::vector<Notice> notices;
            ConnectOptions options;
            options.on_connection_notice = [&](const Notice& n) { notices.push_back(n); };
            auto r = co_await Client::connect(io.get_executor(), address(), 40, options);
            CO_REQUIRE(r);
            auto client = *r;
            EXPECT_EQ(client->server_version(), version);
            auto details = co_await client->req_contract_details(stock_contract("VFIAX"));
            CO_REQUIRE(details && details->size() == 1);
            const auto& d = details->front();
            EXPECT_EQ(d.last_trade_date_or_contract_month, "20260320");
            // Below its gate the field is not sent and must come out empty, not filled with its
            // neighbour's value.
            EXPECT_EQ(d.last_trade_date, version >= 182 ? "20260319" : "");
            EXPECT_EQ(d.long_name, "INDEX FUND");
            // This field and the size increment are expected at every version in the list. A gated
            // field read or skipped by mistake would shift those after it and show up here.
            EXPECT_EQ(d.stock_type, fund.stock_type);
            EXPECT_EQ(d.suggested_size_increment, 100);
            EXPECT_EQ(d.fund_fields, version >= 179 ? fund.fund_fields : std::vector<std::string>{});
            EXPECT_EQ(d.ineligibility_reasons,
                      version >= 186 ? fund.ineligibility_reasons : decltype(fund.ineligibility_reasons){});
            // The gateway records across all rounds of the loop, so the newest request is the last
            // one.
            const auto sent = requests_with(out::req_contract_data).back();
            EXPECT_EQ(sent.size(), version >= 176 ? 19u : 18u);  // issuerId last
            auto bad = co_await client->req_contract_details(stock_contract("BAD"));
            CO_REQUIRE(!bad);
            // The text must be the same on both sides of 166 and 194, where the layout of the
            // error message changes.
            EXPECT_EQ(bad.error(), "[10092] Deep market data is not supported");
            // The notices come over the socket in their own time, so all three are awaited before
            // the first is examined.
            CO_REQUIRE(co_await co_eventually([&] { return notices.size() >= 3; }));
            EXPECT_EQ(notices[0].code, 2104);
            EXPECT_EQ(notices[0].message, "Market data farm connection is OK:usfarm");
            client->close();
            // The notice handler refers to this round's vector, so the connection has to be closed
            // before the vector goes out of scope. It also frees client id 40 for the next round.
            co_await client->wait_closed();
        }
    });
}

}  // namespace

// The broker link against varnholt-sim on loopback: the client-id fallback and
// its log lines, the three forwarding tasks and their channels (terminal TWS
// errors, depth halts, trading halts), the company lookup and its deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/sim/gateway.hpp"

namespace varnholt::ibkr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each test connects through the link and reads what the forwarding tasks put into their channels.
// The client and the tasks run on rt, while the test body stays on its own thread and waits there,
// so a wait is either bounded or rests on a future.
class LinkTest : public ::testing::Test {
protected:
    // Forwarding tasks outlive the test body and hold the client until their
    // streams end; the runtime must not go while one is still winding down.
    void TearDown() override {
        // gateway is null in the test that starts none. Two tests have stopped theirs already, so
        // stop() is called twice on the same gateway.
        if (gateway) {
            gateway->stop();
        }
        // Stopping the gateway ends the streams, which is what lets each task drop its client. The
        // list holds weak pointers, so waiting for them all to expire is waiting for the last
        // task.
        EXPECT_TRUE(testing::eventually([&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c.expired(); });
        })) << "a forwarding task still holds its client after the gateway went";
    }

    // Port 0 lets the system pick a free port, which is known after start(); that is why args.port
    // is set last and why connect must come after this call. Calling it again replaces the earlier
    // gateway, as the tests that loop over cases do.
    void start_gateway(sim::Script script = {}) {
        sim::GatewayOptions options;
        options.port = 0;
        options.record_sent = true;  // the depth rows sent are what the consumer must get
        options.script = std::move(script);
        gateway = std::make_unique<sim::Gateway>(rt.executor(), options);
        gateway->start();
        args.port = gateway->port();
    }

    // Starts the coroutine on the runtime and blocks the calling thread on its future; get() also
    // rethrows what the coroutine threw. It is for the test thread: a runtime thread waiting here
    // would be held back from the work it waits for.
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
    }

    // Turns a failed connect into a test failure and a null client, so that callers can wrap it in
    // ASSERT_TRUE. A good client is noted in clients for TearDown.
    SharedClient track(Result<SharedClient> result) {
        EXPECT_TRUE(result) << result.error();
        if (!result) return nullptr;
        clients.push_back(*result);
        return *result;
    }

    SharedClient connect_ok() { return track(run(connect(args))); }

    // Waits (bounded) until the sim has handled `count` requests of message id `msg_id`.
    bool wait_requests(std::int32_t msg_id, std::size_t count) {
        // At least, not exactly: the count may pass the wanted value between two polls. Tests that
        // need an exact number compare request_count after waiting.
        return testing::eventually([&] { return gateway->request_count(msg_id) >= count; });
    }

    // Next record, or nullopt when the channel closed or nothing came for 10 s
    // (a failing test must not hang).
    template <class T>
    std::optional<T> receive(async::Receiver<T>& rx) {
        T item{};
        // got is kept outside the poll because two results end it: an item, and a closed channel.
        // Both give an answer at once, but a close returns nullopt without a failure, whereas
        // running out of time records one.
        auto got = async::TryReceive::empty;
        if (!testing::eventually([&] { return (got = rx.try_receive(item)) != async::TryReceive::empty; })) {
            ADD_FAILURE() << "nothing received for 10 s";
            return std::nullopt;
        }
        if (got == async::TryReceive::closed) return std::nullopt;
        return item;
    }

    // Next record that is not a halt status: the market-data line opens with
    // TWS's word on the halt before any volume.
    template <class T>
    std::optional<T> receive_data(async::Receiver<T>& rx) {
        for (;;) {
            auto item = receive(rx);
            // Halt statuses travel on the volume channel, so the check is compiled for that type
            // alone; std::holds_alternative does not compile for a type the variant lacks. An
            // empty item is returned, not skipped, which ends the loop on a closed channel.
            if constexpr (std::is_same_v<T, VolumeMessage>) {
                if (item && std::holds_alternative<HaltStatus>(*item)) continue;
            }
            return item;
        }
    }

    // The depth rows the gateway sent so far, in order, as the consumer must see them.
    std::vector<std::string> depth_rows_sent() const {
        std::vector<std::string> out;
        for (const auto& frame : gateway->sent()) {
            const auto& f = frame.fields;
            // The fields of a depth frame are 13, version, request id, position, maker, operation,
            // side, price, size, so position is f[3] and size f[8]. Shorter frames and other
            // message ids are passed over before anything is parsed.
            if (f.size() < 9 || f[0] != std::to_string(msg::in::market_depth_l2)) continue;
            out.push_back(row_text(std::stoi(f[3]), f[4], std::stoi(f[5]), f[6] == "1" ? "bid" : "ask",
                                   std::stod(f[7]), std::stod(f[8])));
        }
        return out;
    }

    // The enum is cast back to its number to match the operation code in the frame, so
    // DepthOperation must keep the wire's numbers.
    static std::string row_text(const DepthUpdate& row) {
        return row_text(row.position, row.market_maker, static_cast<int>(row.operation),
                        row.side == DepthSide::Bid ? "bid" : "ask", row.price, static_cast<double>(row.size));
    }

    // The next items must be these rows, in this order.
    void expect_rows(async::Receiver<DepthMessage>& rx, const std::vector<std::string>& rows, std::size_t from = 0) {
        // from skips rows that were taken before: after a book of n rows, passing n checks just
        // what came later. An ASSERT here leaves this helper, not the test that called it.
        for (std::size_t i = from; i < rows.size(); ++i) {
            auto item = receive(rx);
            ASSERT_TRUE(item) << "row " << i << " of " << rows.size() << " never came";
            ASSERT_TRUE(std::holds_alternative<DepthUpdate>(*item)) << "row " << i << " is item " << item->index();
            ASSERT_EQ(row_text(std::get<DepthUpdate>(*item)), rows[i]) << "row " << i;
        }
    }

    // Takes the book the gateway sent when the request arrived; the stream is quiet after it.
    void take_initial_book(async::Receiver<DepthMessage>& rx) {
        // The gateway has to have seen the request before the snapshot below, or the list of sent
        // rows would still be empty.
        ASSERT_TRUE(wait_requests(req_mkt_depth, 1));
        const auto book = depth_rows_sent();
        ASSERT_FALSE(book.empty());
        expect_rows(rx, book);
    }

    // Items queued right now, without waiting.
    template <class T>
    std::vector<T> drain_ready(async::Receiver<T>& rx) {
        // A tail check: after the expected items it shows whether something more was queued. It
        // cannot show that nothing will come later.
        std::vector<T> out;
        T item{};
        while (rx.try_receive(item) == async::TryReceive::item) out.push_back(std::move(item));
        return out;
    }

    // The connect routine's own lines: the broker module's, without the
    // farm-status notices that TWS sends on every connection.
    std::vector<std::string> connect_lines(const std::string& level) const {
        std::vector<std::string> out;
        for (auto& m : logs.messages(level, "varnholt::ibkr")) {
            if (m.rfind("TWS notice", 0) != 0) out.push_back(m);
        }
        return out;
    }

    // Members are destroyed from the last to the first: the gateway goes before the runtime it
    // runs on, and the log capture outlives both.
    testing::LogCapture logs;
    async::Runtime rt{2};
    std::unique_ptr<sim::Gateway> gateway;
    std::vector<std::weak_ptr<Client>> clients;
    LinkSettings args{"127.0.0.1", 0, 1100};  // the port is the gateway's, once started
    static constexpr std::int32_t cancel_mkt_depth = ibkr::msg::out::cancel_mkt_depth;
    static constexpr std::int32_t req_mkt_depth = ibkr::msg::out::req_mkt_depth;
    static constexpr std::int32_t req_mkt_data = ibkr::msg::out::req_mkt_data;
    static constexpr std::int32_t req_tick_by_tick = ibkr::msg::out::req_tick_by_tick;
    static constexpr std::int32_t cancel_tick_by_tick = ibkr::msg::out::cancel_tick_by_tick;

private:
    // Both the sent and the received row end in this one format, so equal rows give equal texts.
    // std::to_string prints six decimals, which makes a size of 300 read as 300.000000 on both
    // sides.
    static std::string row_text(int position, const std::string& market_maker, int operation, const char* side,
                                double price, double size) {
        return "position " + std::to_string(position) + " " + market_maker + " operation " + std::to_string(operation) +
               " " + side + " " + std::to_string(price) + " x " + std::to_string(size);
    }
};

TEST_F(LinkTest, AcceptedAtOnceLogsTwoLines) {
    start_gateway();
    args.client_id = 7;
    ASSERT_TRUE(connect_ok());
    const std::string address = "127.0.0.1:" + std::to_string(args.port);
    EXPECT_EQ(connect_lines("INFO"), (std::vector<std::string>{"Connecting to IBKR at " + address + " (client_id=7)",
                                                                "Connected to IBKR at " + address}));
    EXPECT_TRUE(connect_lines("WARN").empty());
}

TEST_F(LinkTest, WalksUpFromIdsInUse) {
    sim::Script script;
    script.client_ids_in_use = {7, 8, 9};
    start_gateway(script);
    args.client_id = 7;
    ASSERT_TRUE(connect_ok());
    const std::string address = "127.0.0.1:" + std::to_string(args.port);
    // The counter is the number of the attempt, so the first retry reads 2/10. After a walk the
    // success is told by the warning about the alternate id, not by the INFO line of a direct
    // connect.
    EXPECT_EQ(connect_lines("INFO"), (std::vector<std::string>{
                                         "Connecting to IBKR at " + address + " (client_id=7)",
                                         "Connecting to IBKR at " + address + " (client_id=8, retry 2/10)",
                                         "Connecting to IBKR at " + address + " (client_id=9, retry 3/10)",
                                         "Connecting to IBKR at " + address + " (client_id=10, retry 4/10)",
                                     }));
    EXPECT_EQ(connect_lines("WARN"), (std::vector<std::string>{
                                         "Client ID 7 in use, trying 8",
                                         "Client ID 8 in use, trying 9",
                                         "Client ID 9 in use, trying 10",
                                         "Connected with alternate client_id=10 (original 7 was in use)",
                                     }));
}

TEST_F(LinkTest, ConnectionRefusedIsNotRetried) {
    asio::io_context io;
    // A port whose number contains "326" would read as a refused client id in
    // the failure text ("... 127.0.0.1:13260 ..."), and be retried.
    do {
        // The acceptor takes a free port and gives it back at the end of each pass, which leaves a
        // number that had no other listener a moment ago.
        asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        args.port = probe.local_endpoint().port();
    } while (std::to_string(args.port).find("326") != std::string::npos);
    auto result = run(connect(args));
    ASSERT_FALSE(result);
    // One line means one attempt: a refused connection is no sign of a taken id, so moving on to
    // other ids would not help.
    EXPECT_EQ(connect_lines("INFO").size(), 1u);
    EXPECT_TRUE(connect_lines("WARN").empty());
}

TEST_F(LinkTest, ServerDroppingEveryHandshakeGetsTenAttempts) {
    sim::Script script;
    script.close_during_handshake = true;
    start_gateway(script);
    auto result = run(connect(args));
    ASSERT_FALSE(result);
    // A server that hangs up during the handshake is treated like a taken id, because "early eof"
    // is one of the marks that make the link try the next id.
    EXPECT_NE(result.error().find("early eof"), std::string::npos) << result.error();
    const auto infos = connect_lines("INFO");
    // From 1100 the ten attempts use ids 1100 to 1109. Each failure but the last is followed by a
    // warning that names the next id, hence nine warnings.
    ASSERT_EQ(infos.size(), 10u);
    EXPECT_NE(infos.back().find("(client_id=1109, retry 10/10)"), std::string::npos);
    EXPECT_EQ(connect_lines("WARN").size(), 9u);
}

TEST_F(LinkTest, ClientIdNearTheTopNeverOverflows) {
    sim::Script script;
    script.close_during_handshake = true;
    start_gateway(script);
    // Two below the maximum leaves room for three ids, so the walk ends before its tenth attempt.
    // Adding one to the last id would overflow a signed integer.
    args.client_id = std::numeric_limits<std::int32_t>::max() - 2;
    auto result = run(connect(args));
    ASSERT_FALSE(result);
    EXPECT_EQ(connect_lines("INFO").size(), 3u);  // max-2, max-1, max: no wrap into negative ids
    EXPECT_TRUE(logs.contains("(client_id=2147483647, retry 3/10)"));
}

TEST_F(LinkTest, DepthRowsFlowThroughTheBoundedChannelWithoutLoss) {
    start_gateway();
    auto client = connect_ok();
    auto rx = run(subscribe_depth(client, "AAPL", 20));
    // The test lets go of its client here; the rows below still come because the forwarding task
    // holds one.
    client.reset();
    ASSERT_TRUE(wait_requests(req_mkt_depth, 1));
    EXPECT_TRUE(logs.contains("Subscribing to market depth for AAPL (20 rows, smart_depth=true)"));
    const std::size_t book = depth_rows_sent().size();

    // More rows than the channel holds: the forwarder fills it and has to wait for us.
    gateway->depth_burst(2500);
    // 2500 rows exceed the capacity, so the channel fills and stays full while nobody reads.
    EXPECT_TRUE(testing::eventually([&] { return rx.size() == depth_channel_capacity; })) << rx.size();
    ASSERT_TRUE(testing::eventually([&] { return depth_rows_sent().size() == book + 2500; }));

    // The initial book plus the whole burst, in the order sent, nothing dropped or doubled:
    // the next row sent after them is the next one taken.
    auto sent = depth_rows_sent();
    expect_rows(rx, sent);
    gateway->depth_burst(1);
    ASSERT_TRUE(testing::eventually([&] { return depth_rows_sent().size() == sent.size() + 1; }));
    // One more row with the start at sent.size(): had a row been doubled, the copy would be next
    // in the channel and the comparison would fail.
    expect_rows(rx, depth_rows_sent(), sent.size());
}

TEST_F(LinkTest, NoticesAndAdvisoriesDoNotEndTheDepthStream) {
    sim::Script script;
    script.depth.errors = {{2152, "Exchanges - Depth: IEX; Top: BYX"}, {10167, "Displaying delayed market data."}};
    start_gateway(script);
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    auto first = receive(rx);  // rows still come after both messages, and nothing else
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<DepthUpdate>(*first));
    // The two codes are logged differently: 2152 as a notice without its number, 10167 as an error
    // with it. Neither gives the consumer a StreamState.
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Depth notice for AAPL: Exchanges - Depth: IEX; Top: BYX"));
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Depth error for AAPL: [10167] Displaying delayed market data."));
    EXPECT_FALSE(logs.contains("Market depth stream ended"));
}

TEST_F(LinkTest, TerminalTwsErrorsEndTheStreamInATradersWords) {
    struct Case {
        const char* name;
        StreamKind stream;
        std::int32_t code;
        const char* tws;
        const char* words;
    };
    const Case cases[] = {
        {"depth permission", StreamKind::depth, 354, "Requested market data is not subscribed.",
         "No market-depth permission for AAPL (354)"},
        {"depth slots", StreamKind::depth, 309, "Max number (3) of market depth requests has been reached",
         "Too many market-depth requests at TWS (309)"},
        {"depth exchange", StreamKind::depth, 10092, "Deep market data is not supported",
         "Market depth is not offered for AAPL on this exchange (10092)"},
        {"depth symbol", StreamKind::depth, 200, "No security definition has been found for the request",
         "Unknown symbol AAPL (200)"},
        {"depth validation", StreamKind::depth, 321, "Error validating request", "TWS rejected the market-depth request for AAPL (321)"},
        {"depth processing", StreamKind::depth, 322, "Error processing request",
         "TWS could not process the market-depth request for AAPL (322)"},
        {"depth unknown code", StreamKind::depth, 12345, "Something new", "Market depth unavailable for AAPL: Something new (12345)"},
        {"trades permission", StreamKind::trades, 354, "Requested market data is not subscribed.",
         "Time and sales unavailable for AAPL: no market-data permission (354)"},
        {"trades competing session", StreamKind::trades, 10197, "No market data during competing session",
         "Time and sales unavailable for AAPL: market data is in use by another TWS login (10197)"},
        {"volume no delayed data", StreamKind::volume, 10168, "Delayed market data is not enabled.",
         "Volume and VWAP unavailable for AAPL: no market-data permission and delayed data is off (10168)"},
        {"volume permission", StreamKind::volume, 354, "Requested market data is not subscribed.",
         "Volume and VWAP unavailable for AAPL: no market-data permission (354)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Script script;
        sim::StreamScript failing;
        failing.errors = {{c.code, c.tws}};
        // reject makes the scripted error final for that stream: no rows follow it. Without it, as
        // in the test above, data comes after the errors.
        failing.reject = true;
        switch (c.stream) {
            case StreamKind::depth: script.depth = failing; break;
            case StreamKind::trades: script.tick_by_tick = failing; break;
            case StreamKind::volume: script.market_data = failing; break;
        }
        start_gateway(script);
        auto client = connect_ok();
        const StreamState want{false, c.code, c.words};
        // The other streams go on; the failing one ends right after its state.
        auto depth = run(subscribe_depth(client, "AAPL", 10));
        auto trades = run(subscribe_trades(client, "AAPL"));
        auto volume = run(subscribe_rtvolume(client, "AAPL"));
        // The burst goes out once; if it came before either request had been handled, that stream
        // would have nothing to show.
        ASSERT_TRUE(wait_requests(req_tick_by_tick, 1) && wait_requests(req_mkt_data, 1));
        // A burst serves both streams: a trade on tick-by-tick and an RTVolume on market data.
        gateway->trade_burst(1);
        // Generic because the three receivers carry different message types. The order is fixed:
        // first the state with the code and words, then the closed channel, which tells the
        // consumer that no recovery will follow.
        const auto expect_end = [&](auto& rx) {
            auto state = receive(rx);
            ASSERT_TRUE(state);
            ASSERT_TRUE(std::holds_alternative<StreamState>(*state));
            EXPECT_EQ(std::get<StreamState>(*state), want);
            EXPECT_FALSE(receive(rx));  // closed
        };
        const auto expect_data = [&](auto& rx) {
            auto item = receive_data(rx);
            ASSERT_TRUE(item);
            EXPECT_EQ(item->index(), 0u);
        };
        if (c.stream == StreamKind::depth) expect_end(depth); else expect_data(depth);
        if (c.stream == StreamKind::trades) expect_end(trades); else expect_data(trades);
        if (c.stream == StreamKind::volume) expect_end(volume); else expect_data(volume);
        // The next pass starts a new gateway in the same fixture, so this one's client and streams
        // are wound up first.
        client.reset();
        gateway->stop();
    }
}

TEST_F(LinkTest, AStreamNeedingASubscriptionIsUnavailableUntilDataComes) {
    sim::Script script;
    // An error without reject: the rows still come. The consumer therefore sees three items in
    // turn, unavailable with 10089, available with code 0, and then the row that caused the
    // recovery.
    script.depth.errors = {{10089, "Requested market data requires additional subscription for API."}};
    start_gateway(script);
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    auto first = receive(rx);
    ASSERT_TRUE(first);
    const std::string words = "Market depth unavailable for AAPL: it needs an additional market-data subscription for the API (10089)";
    EXPECT_EQ(std::get<StreamState>(*first), (StreamState{false, 10089, words}));
    auto second = receive(rx);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<StreamState>(*second), (StreamState{true, 0, "Market depth for AAPL available again"}));
    auto third = receive(rx);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<DepthUpdate>(*third));
}

TEST_F(LinkTest, HaltedDepthIsClearedAndRequestedAgain) {
    start_gateway();
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    take_initial_book(rx);
    gateway->depth_halt();
    auto reset = receive(rx);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(std::holds_alternative<BookReset>(*reset));
    auto halted = receive(rx);
    ASSERT_TRUE(halted);
    EXPECT_EQ(std::get<StreamState>(*halted), (StreamState{false, 316, "Market depth for AAPL halted by TWS (316)"}));
    auto again = receive(rx);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<StreamState>(*again), (StreamState{true, 0, "Market depth for AAPL available again"}));
    auto row = receive(rx);
    ASSERT_TRUE(row);
    ASSERT_TRUE(std::holds_alternative<DepthUpdate>(*row));
    // The new request brings a fresh book, so its first row is an insert into the emptied one.
    EXPECT_EQ(std::get<DepthUpdate>(*row).operation, DepthOperation::Insert);
    // Cancelled, then asked again under a new id.
    EXPECT_TRUE(wait_requests(cancel_mkt_depth, 1));
    EXPECT_EQ(gateway->request_count(req_mkt_depth), 2u);
}

TEST_F(LinkTest, DepthThatStaysHaltedGivesUpAfterAFewNewRequests) {
    sim::Script script;
    script.depth.errors = {{316, "Market depth data has been HALTED. Please re-subscribe."}};
    script.depth.reject = true;
    start_gateway(script);
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    const auto name = [](const DepthMessage& m) -> std::string {
        if (std::holds_alternative<BookReset>(m)) return "reset";
        if (const auto* s = std::get_if<StreamState>(&m)) {
            return (s->available ? "available: " : "unavailable: ") + s->message;
        }
        return "row";
    };
    std::vector<std::string> want;
    // The loop runs once for the first request and once for each new one, hence <=. "Available" is
    // expected between rounds though no row arrives: after a halt the stream counts as available
    // as soon as it has been requested again. With 3 new requests that makes 2 + 3 * 3 = 11 items.
    for (int i = 0; i <= depth_halt_resubscribes; ++i) {
        if (i > 0) want.emplace_back("available: Market depth for AAPL available again");
        want.emplace_back("reset");
        want.emplace_back("unavailable: Market depth for AAPL halted by TWS (316)");
    }
    std::vector<std::string> got;
    while (auto m = receive(rx)) got.push_back(name(*m));
    EXPECT_EQ(got, want);
    EXPECT_EQ(gateway->request_count(req_mkt_depth), static_cast<std::size_t>(depth_halt_resubscribes + 1));
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Market depth for AAPL still halted after 3 new requests; giving up"));
}

TEST_F(LinkTest, TradingHaltsAreMarkedAndNeverTrades) {
    start_gateway();
    auto client = connect_ok();
    auto trades = run(subscribe_trades(client, "AAPL"));
    ASSERT_TRUE(wait_requests(req_tick_by_tick, 1));
    struct Step {
        const char* name;
        std::function<void()> act;
        std::optional<TradeMessage> want;  // nullopt: a trade
    };
    // The same 0/0 tick means different things by state. While trading, it halts with pastLimit
    // and means nothing without; while halted, it resumes either way. The steps depend on the
    // state left by those before them, so their order matters.
    const Step steps[] = {
        {"a trade", [&] { gateway->trade_burst(1); }, std::nullopt},
        {"0/0 without pastLimit while trading: nothing", [&] { gateway->trade_halt_tick(false); }, std::nullopt},
        {"a trade follows", [&] { gateway->trade_burst(1); }, std::nullopt},
        {"0/0 pastLimit halts", [&] { gateway->trade_halt_tick(true); }, TradingHalt{true}},
        {"the next 0/0 resumes", [&] { gateway->trade_halt_tick(false); }, TradingHalt{false}},
        {"trading again", [&] { gateway->trade_burst(1); }, std::nullopt},
        {"halted again", [&] { gateway->trade_halt_tick(true); }, TradingHalt{true}},
        {"a 0/0 with pastLimit also resumes", [&] { gateway->trade_halt_tick(true); }, TradingHalt{false}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // The word "nothing" in a step's name makes the loop skip the wait, so renaming that step
        // changes the test. The proof comes with the next step: a stray item would be received in
        // place of its trade.
        if (std::string_view(step.name).find("nothing") != std::string_view::npos) continue;
        auto got = receive(trades);
        ASSERT_TRUE(got);
        if (step.want) {
            EXPECT_EQ(*got, *step.want);
        } else {
            ASSERT_TRUE(std::holds_alternative<TradeUpdate>(*got));
            EXPECT_GT(std::get<TradeUpdate>(*got).price, 0.0);
        }
    }
    EXPECT_TRUE(drain_ready(trades).empty());
    EXPECT_TRUE(logs.contains("WARN varnholt::ibkr: Trading in AAPL halted"));
    EXPECT_TRUE(logs.contains("WARN varnholt::ibkr: Trading in AAPL resumed"));
}

// Market data's halted tick, asked for by no generic tick: the halt's kind in
// TWS's order; -1 and values TWS does not define say nothing.
TEST_F(LinkTest, HaltedTicksArriveWithTheirKind) {
    start_gateway();
    auto client = connect_ok();
    auto volume = run(subscribe_rtvolume(client, "AAPL"));
    ASSERT_TRUE(wait_requests(req_mkt_data, 1));
    // The gateway opens the line with "not halted", as TWS does for a watched stock.
    auto opening = receive(volume);
    ASSERT_TRUE(opening);
    EXPECT_EQ(*opening, VolumeMessage{HaltStatus{HaltKind::none}});
    struct Step {
        double value;
        std::optional<HaltKind> want;  // nullopt: nothing passed on
    };
    // The second 2 must be passed on although the last kind was already paused: repeats are not
    // held back. 7 and 1.5 lie outside the defined values and are logged; 1.5 is not rounded to a
    // kind.
    const Step steps[] = {
        {1, HaltKind::halted}, {-1, std::nullopt}, {2, HaltKind::paused}, {7, std::nullopt},
        {1.5, std::nullopt},   {2, HaltKind::paused}, {0, HaltKind::none},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << "halted tick " << step.value);
        gateway->halted_tick(step.value);
        if (!step.want) continue;  // the next step's item must come next
        auto got = receive(volume);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, VolumeMessage{HaltStatus{*step.want}});
    }
    EXPECT_TRUE(drain_ready(volume).empty());
    EXPECT_TRUE(logs.contains("WARN varnholt::ibkr: Halted tick for AAPL with unknown value 7 ignored"));
    EXPECT_TRUE(logs.contains("WARN varnholt::ibkr: Halted tick for AAPL with unknown value 1.5 ignored"));
    EXPECT_EQ(gateway->request_count(req_mkt_data), 1u);
    // The request asks for RTVolume only: the halted tick needs no entry, and "mdoff" would drop it.
    for (const auto& r : gateway->requests()) {
        if (r.msg_id == req_mkt_data) {
            EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), "233"), r.fields.end());
            EXPECT_EQ(std::count_if(r.fields.begin(), r.fields.end(),
                                    [](const std::string& f) { return f.find("mdoff") != std::string::npos; }),
                      0);
        }
    }
}

TEST_F(LinkTest, ConnectionNoticesReachTheCallback) {
    start_gateway();
    std::mutex mutex;
    std::vector<std::int32_t> codes;
    auto client = track(run(connect(args, [&](const Notice& n) {
        // The callback may run on a runtime thread while the test reads codes, so both sides take
        // the lock.
        const std::lock_guard lock(mutex);
        codes.push_back(n.code);
    })));
    ASSERT_TRUE(client);
    gateway->send_connection_code(1100);
    const auto seen = [&](std::int32_t code) {
        return testing::eventually([&] {
            const std::lock_guard lock(mutex);
            return std::find(codes.begin(), codes.end(), code) != codes.end();
        });
    };
    EXPECT_TRUE(seen(2104));  // the farm notices of every connect
    EXPECT_TRUE(seen(1100));
}

// TWS's text reaches the log as it came, except that it cannot drive the terminal.
TEST_F(LinkTest, ControlCharactersInTwsTextsAreEscapedInTheLog) {
    start_gateway();
    ASSERT_TRUE(connect_ok());
    // The text holds real ESC, carriage return and BEL bytes; the log has to show them as the
    // visible characters \x1b, \r and \x07.
    gateway->send_error(-1, 2158, "Sec-def data farm\x1b[2J connection is OK:\rsecdefil\x1b]0;owned\x07");
    EXPECT_TRUE(logs.wait_for(
        "INFO varnholt::ibkr: TWS notice [2158] Sec-def data farm\\x1b[2J connection is OK:\\rsecdefil\\x1b]0;owned\\x07"))
        << ::testing::PrintToString(logs.lines());
}

TEST_F(LinkTest, DroppedReceiverCancelsAtTwsWithTheNextRow) {
    start_gateway();
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    take_initial_book(rx);  // the stream is silent when we go
    // Closing the receiver alone sends nothing to the gateway. The forwarder learns of it when it
    // tries to deliver a row, which is why the cancel is expected after the burst and not before.
    rx.close();
    // Silence until the next row: nothing ended, nothing cancelled. Nothing can mark
    // the end of a silence, so this one short bound stands for it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(logs.contains("Market depth stream ended"));
    EXPECT_EQ(gateway->request_count(cancel_mkt_depth), 0u);
    gateway->depth_burst(1);
    EXPECT_TRUE(wait_requests(cancel_mkt_depth, 1));
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Market depth stream ended for AAPL"));
}

TEST_F(LinkTest, DepthResetReachesTheConsumerBeforeFreshRows) {
    start_gateway();
    auto rx = run(subscribe_depth(connect_ok(), "AAPL", 10));
    take_initial_book(rx);
    gateway->depth_reset();
    auto first = receive(rx);
    ASSERT_TRUE(first);
    // Unlike the 316 halt, a reset brings no StreamState: the item after BookReset is already a
    // row.
    EXPECT_TRUE(std::holds_alternative<BookReset>(*first));
    auto next = receive(rx);
    ASSERT_TRUE(next);
    ASSERT_TRUE(std::holds_alternative<DepthUpdate>(*next));
    EXPECT_EQ(std::get<DepthUpdate>(*next).operation, DepthOperation::Insert);
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Depth error for AAPL: [317]"));
}

TEST_F(LinkTest, ConnectivityRestoredWithDataLostResubscribesEverything) {
    start_gateway();
    auto client = connect_ok();
    auto depth = run(subscribe_depth(client, "AAPL", 10));
    auto trades = run(subscribe_trades(client, "AAPL"));
    auto volume = run(subscribe_rtvolume(client, "AAPL"));
    take_initial_book(depth);
    ASSERT_TRUE(wait_requests(req_tick_by_tick, 1));
    ASSERT_TRUE(wait_requests(req_mkt_data, 1));

    // 1101 says the data was lost, so each of the three lines has to be requested again: hence a
    // second depth and market-data request.
    gateway->send_connection_code(1101, "Connectivity between IB and TWS has been restored - data lost.");
    EXPECT_TRUE(wait_requests(req_mkt_depth, 2));
    EXPECT_TRUE(wait_requests(req_mkt_data, 2));
    // Tick-by-tick was asked for moments ago: cancelled now, asked again once TWS allows.
    EXPECT_TRUE(wait_requests(cancel_tick_by_tick, 1));
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Tick-by-tick request for AAPL waits "));
    // The count must still be 1: the new tick-by-tick request is waiting, and sending it at once
    // would be too soon for TWS.
    EXPECT_EQ(gateway->request_count(req_tick_by_tick), 1u);
    auto first = receive(depth);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<BookReset>(*first));
    EXPECT_TRUE(logs.contains("1101"));

    gateway->send_connection_code(1102, "Connectivity between IB and TWS has been restored - data maintained.");
    ASSERT_TRUE(logs.wait_for("TWS notice [1102]"));
    // A lookup answered after the 1102 was read: a request the 1102 caused went out before it.
    EXPECT_TRUE(run(fetch_company_info(client, "MSFT")));
    // 1102 says the data was kept, so the depth count stays at the 2 reached through 1101.
    EXPECT_EQ(gateway->request_count(req_mkt_depth), 2u);
}

TEST_F(LinkTest, TradesAndVolumeArriveConverted) {
    start_gateway();
    auto client = connect_ok();
    auto trades = run(subscribe_trades(client, "AAPL"));
    auto volume = run(subscribe_rtvolume(client, "AAPL"));
    ASSERT_TRUE(logs.wait_for("Trade tick subscription active for AAPL"));
    ASSERT_TRUE(logs.wait_for("RT Volume subscription active for AAPL"));
    ASSERT_TRUE(wait_requests(req_tick_by_tick, 1));
    ASSERT_TRUE(wait_requests(req_mkt_data, 1));
    gateway->trade_burst(5);
    for (int i = 0; i < 5; ++i) {
        auto message = receive(trades);
        ASSERT_TRUE(message);
        const auto* trade = std::get_if<TradeUpdate>(&*message);
        ASSERT_TRUE(trade);
        EXPECT_EQ(trade->time.size(), 8u);
        EXPECT_GT(trade->price, 0.0);
        EXPECT_FALSE(trade->exchange.empty());
    }
    auto message = receive_data(volume);
    ASSERT_TRUE(message);
    const auto* v = std::get_if<RtVolumeUpdate>(&*message);
    ASSERT_TRUE(v);
    EXPECT_GT(v->total_volume, 0.0);
    EXPECT_GT(v->vwap, 0.0);
}

TEST_F(LinkTest, EndOfConnectionEndsEveryStream) {
    start_gateway();
    auto client = connect_ok();
    auto depth = run(subscribe_depth(client, "AAPL", 10));
    auto trades = run(subscribe_trades(client, "AAPL"));
    // With the test's handle gone the tasks hold the client alone, and the end of the streams must
    // come from the dropped connection.
    client.reset();
    ASSERT_TRUE(logs.wait_for("Trade tick subscription active for AAPL"));
    gateway->drop_connections();
    // Rows sent before the drop are taken first; the loop ends when the channel closes. A channel
    // left open would fail inside receive after its 10 s.
    while (receive(depth)) {
    }
    while (receive(trades)) {
    }
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Market depth stream ended for AAPL"));
    EXPECT_TRUE(logs.wait_for("WARN varnholt::ibkr: Trade tick stream ended for AAPL"));
}

TEST_F(LinkTest, CompanyLookup) {
    struct Case {
        const char* name;
        std::string symbol;
        std::optional<std::size_t> entries;
        std::optional<sim::ErrorReply> error;
        bool found;
        const char* log;
    };
    // Two ways to find nothing are kept apart in the log: an answer with no entries and an error
    // from TWS. Both return no company. Where entries is not set, the gateway keeps its own
    // default count.
    const Case cases[] = {
        {"one entry", "AAPL", std::nullopt, std::nullopt, true, "INFO varnholt::ibkr: AAPL: "},
        {"several entries: the first", "MSFT", 3, std::nullopt, true, "INFO varnholt::ibkr: MSFT: "},
        {"no entries", "TSLA", 0, std::nullopt, false, "WARN varnholt::ibkr: No contract details found for TSLA"},
        {"unknown symbol", "ZZZZ", std::nullopt, sim::ErrorReply{200, "No security definition has been found for the request"},
         false, "WARN varnholt::ibkr: Failed to fetch contract details for ZZZZ: [200] No security definition"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is shared by all cases, so a line from an earlier one could satisfy this
        // case's check.
        logs.clear();
        sim::Script script;
        if (c.entries) script.contract_details_count[c.symbol] = *c.entries;
        if (c.error) script.contract_details_error[c.symbol] = *c.error;
        start_gateway(script);
        auto info = run(fetch_company_info(connect_ok(), c.symbol));
        EXPECT_EQ(info.has_value(), c.found);
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        if (c.found) {
            EXPECT_FALSE(info->long_name.empty());
            std::size_t info_lines = 0;
            // Counts lines that begin with the symbol. With three entries the count must still be
            // 1, since the first entry is used and the others are ignored.
            for (const auto& m : logs.messages("INFO", "varnholt::ibkr")) info_lines += m.rfind(c.symbol + ": ", 0) == 0 ? 1 : 0;
            EXPECT_EQ(info_lines, 1u);
        }
        gateway->stop();
    }
}

TEST_F(LinkTest, CompanyLookupThatTwsNeverAnswersGivesUp) {
    sim::Script script;
    script.contract_details_unanswered = {"AAPL"};
    start_gateway(script);
    auto client = connect_ok();
    // The gateway gets the request and stays silent, so the 200 ms deadline is what ends the call;
    // the log gives it in seconds as 0.2.
    auto info = run(fetch_company_info(client, "AAPL", 200ms));
    EXPECT_FALSE(info);
    EXPECT_TRUE(logs.contains("WARN varnholt::ibkr: Contract details for AAPL timed out after 0.2 s"));
    // The connection is still good for the next lookup.
    auto next = run(fetch_company_info(client, "MSFT", 10s));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->long_name.empty());
}

}  // namespace
}  // namespace varnholt::ibkr

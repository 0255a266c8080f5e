// varnholt-sim --replay end to end on loopback: a session recorded with the Recorder
// (frames made by the simulator's server encoders) is served by the replaying
// gateway and read by the program's own TWS client, and its LULD messages by a
// WebSocket client of the simulated feed.
#include "varnholt/ibkr/client.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/record/recorder.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/luld_feed.hpp"
#include "varnholt/sim/market.hpp"
#include "varnholt/sim/replay.hpp"
#include "varnholt/sim/server_messages.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace server = varnholt::sim::server;
using namespace varnholt::ibkr;
using namespace std::chrono_literals;
using varnholt::record::Stamp;

using varnholt::testing::TempDir;

// The header and the connected event both carry this version, and the client must later report it,
// which shows that the gateway took it from the recording.
constexpr int32_t recorded_version = 176;
// The three recorded request ids differ from each other, so a frame sent to the wrong subscription
// can't pass unnoticed.
constexpr int32_t recorded_contract_id = 1001;
constexpr int32_t recorded_depth_id = 1002;
constexpr int32_t recorded_trades_id = 1003;
constexpr int rows_recorded = 60;
// Sixty rows 20 ms apart make 59 gaps, 1180 ms from the first row to the last: long enough to
// measure a pace, short enough to replay several times.
constexpr int64_t row_interval_ms = 20;

const auto payload = varnholt::testing::payload_of;

// The path of the recording together with what was put into it, kept as decoded values, so that
// the tests can compare what a client receives field by field.
struct Session {
    fs::path file;
    ContractDetails details;
    std::vector<DepthRowL2> rows;
    std::vector<TradeTick> trades;
    std::vector<std::string> bands;
    std::chrono::milliseconds data_span{0};  // from the depth request to the last row
};

// A recorded session: handshake answers, contract details, a depth stream with
// trades and LULD bands among its rows, all with request ids the program never uses.
Session record_session(const fs::path& dir) {
    Session s;
    s.file = dir / "session.vrec";
    varnholt::record::Header h;
    h.program_version = std::string(varnholt::record::program_version());
    h.symbol = "AAPL";
    h.tws_host = "127.0.0.1:7497";
    h.server_version = recorded_version;
    h.start_time_ns = 1'765'809'000'000'000'000;
    auto recorder = varnholt::record::Recorder::start(s.file, h);
    // Thrown rather than asserted, because this function returns a value and gtest's ASSERT needs
    // a void one.
    if (!recorder) throw std::runtime_error(recorder.error());
    auto& rec = **recorder;
    // Both clocks move by the same amount from their own start, so the pace comes out the same
    // from either.
    auto at = [&](int64_t ms) { return Stamp{h.start_time_ns + ms * 1'000'000, 3'000'000'000 + ms * 1'000'000}; };
    const Contract c = stock_contract("AAPL");
    // Taken from the simulator's own market data, so the recorded answer and the values expected
    // later come from one place.
    s.details = varnholt::sim::Market::details(*varnholt::sim::Market::find("AAPL"));

    rec.session_started("AAPL", at(0));
    rec.connected("127.0.0.1:7497", recorded_version, at(1));
    rec.tws_sent(payload(msg::encode_start_api(0)), at(2));
    rec.tws_received(payload(server::managed_accounts("U7654321")), at(3));
    rec.tws_received(payload(server::next_valid_id(1000)), at(3));
    // Id -1 marks a message that belongs to no request; the version is passed because the encoding
    // depends on it.
    rec.tws_received(payload(server::err_msg(recorded_version, -1, 2104, "Market data farm connection is OK:usfarm")),
                     at(3));
    // The request is recorded before its answers. It holds the symbol and the recorded id, which
    // are what link the answers that follow to a later request for the same thing.
    rec.tws_sent(payload(msg::encode_req_contract_data(recorded_contract_id, c, recorded_version)), at(5));
    rec.tws_received(payload(server::contract_data(recorded_version, recorded_contract_id, s.details)), at(30));
    rec.tws_received(payload(server::contract_data_end(recorded_contract_id)), at(31));
    rec.tws_sent(payload(msg::encode_req_mkt_depth(recorded_depth_id, c, 20, true)), at(40));
    rec.tws_sent(payload(msg::encode_req_tick_by_tick(recorded_trades_id, c, "AllLast", 0, false)), at(41));
    for (int i = 0; i < rows_recorded; ++i) {
        const int64_t t = 50 + i * row_interval_ms;
        // Price and size differ in each row, so a lost, repeated or swapped row shows. For i = 25:
        // position 5, NSDQ, operation 1 (update), side 1 (bid), 187.25, size 125, stamped at 550
        // ms. The first 20 rows insert and the rest update.
        DepthRowL2 row{i % 10, i % 3 == 0 ? "ARCA" : "NSDQ", i < 20 ? 0 : 1, i % 2, 187.0 + i * 0.01, 100.0 + i, true};
        rec.tws_received(payload(server::market_depth_l2(recorded_depth_id, row)), at(t));
        s.rows.push_back(row);
        // True for i = 5, 15 up to 55, which makes six trades. Each is stamped 1 ms after its row,
        // so the stamps keep rising.
        if (i % 10 == 5) {
            TradeTick trade;
            trade.time = 1'765'809'000 + i;
            trade.price = 187.0 + i * 0.01;
            trade.size = 10 + i;
            trade.exchange = "NSDQ";
            rec.tws_received(payload(server::tick_by_tick_last(recorded_trades_id, trade)), at(t + 1));
            s.trades.push_back(trade);
        }
        // True for i = 10, 30 and 50. The upper limits become 206.5, 226.5 and 246.5, so the three
        // bands can be told apart and their order checked.
        if (i % 20 == 10) {
            const std::string band = R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":)" + std::to_string(196 + i) +
                                     R"(.5,"limit_down":178.25,"indicator":null}})";
            rec.luld_message(band, at(t + 2));
            s.bands.push_back(band);
        }
        // A frame that belongs to no subscription, placed in the middle of the stream. It isn't
        // added to the expected rows, so it must not turn up among them.
        if (i == 30) rec.tws_received(payload(server::current_time(1'765'809'001)), at(t + 3));
    }
    // 50 + 59 * 20 - 40 = 1190 ms: the last row is at 1230 ms and the depth request at 40 ms.
    s.data_span = std::chrono::milliseconds(50 + (rows_recorded - 1) * row_interval_ms - 40);
    rec.session_stopped("closed by the user", at(50 + rows_recorded * row_interval_ms));
    // Closed before returning, since the tests load the file right away.
    rec.close();
    return s;
}

using varnholt::testing::co_eventually;
using varnholt::testing::next_within;

// The next depth row (or reset marker), skipping notices.
asio::awaitable<DepthItem> next_depth(Subscription<DepthItem>& sub) {
    // Errors and reset markers are passed on, as the loop test has to see them. Only notices are
    // dropped, and each of them starts a new 15 s wait.
    for (;;) {
        auto item = co_await next_within(sub, 15s);
        if (!item) throw std::runtime_error("the depth stream ended");
        if (std::holds_alternative<Notice>(*item)) continue;
        co_return std::move(*item);
    }
}

// The ASSERT leaves only this helper, not the test, so later rows are still checked. Prices are
// compared exactly: one that lost digits on its way through the recording and the wire would fail.
void expect_row(const DepthItem& item, const DepthRowL2& want, int i) {
    const auto* row = std::get_if<DepthRowL2>(&item);
    ASSERT_NE(row, nullptr) << "item " << i << " is no L2 row (index " << item.index() << ")";
    EXPECT_EQ(row->position, want.position) << i;
    EXPECT_EQ(row->market_maker, want.market_maker) << i;
    EXPECT_EQ(row->operation, want.operation) << i;
    EXPECT_EQ(row->side, want.side) << i;
    EXPECT_EQ(row->price, want.price) << i;
    EXPECT_EQ(row->size, want.size) << i;
    EXPECT_EQ(row->smart_depth, want.smart_depth) << i;
}

// A WebSocket client of the LULD feed on its own thread: subscribes, then collects
// text messages until `want` came or 20 s passed.
struct LuldReader {
    // Filled by the thread without a lock, so it may be read only after the join.
    std::vector<std::string> got;
    std::thread thread;

    // The thread starts within the constructor and writes through this, so the object has to stay
    // where it is until the thread has ended. Port and count are copied into the lambda.
    LuldReader(uint16_t port, std::size_t want) {
        thread = std::thread([this, port, want] {
            try {
                // The reader has its own context and blocking calls, which leaves the servers'
                // context to the thread that runs the test body.
                asio::io_context io;
                beast::websocket::stream<beast::tcp_stream> ws(io);
                beast::get_lowest_layer(ws).expires_after(20s);
                beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
                ws.handshake("127.0.0.1", "/api/ws/luld");
                ws.write(asio::buffer(std::string(R"({"action":"subscribe","symbol":"AAPL"})")));
                while (got.size() < want) {
                    // A fresh buffer for each message; a shared one would put the next text behind
                    // the last.
                    beast::flat_buffer buffer;
                    ws.read(buffer);
                    got.push_back(beast::buffers_to_string(buffer.data()));
                }
            } catch (const std::exception&) {
                // A short `got` fails the test.
            }
        });
    }
    ~LuldReader() {
        // Destroying a thread that is still joinable would end the whole process. After an
        // explicit join in the test this does nothing.
        if (thread.joinable()) thread.join();
    }
};

struct Replay {
    // Declared first so that it is destroyed last: the feed and the gateway below run on its
    // executor. The gateway goes before the feed, whose raw pointer it holds in its callback.
    asio::io_context io;
    std::unique_ptr<varnholt::sim::LuldFeed> luld;
    std::unique_ptr<varnholt::sim::Gateway> gateway;

    explicit Replay(varnholt::sim::ReplayOptions ro) {
        auto source = varnholt::sim::ReplaySource::load(std::move(ro));
        if (!source) throw std::runtime_error(source.error());
        varnholt::sim::LuldFeedOptions lo;
        // Port 0 lets the system choose a free one, so tests running side by side don't collide.
        // The real number is asked for afterwards.
        lo.port = 0;
        // The test compares the received texts with the recorded bands one for one, so the feed
        // must add no bands or pings of its own.
        lo.synthetic = false;
        lo.band_interval = 0ms;
        lo.ping_interval = 0ms;
        luld = std::make_unique<varnholt::sim::LuldFeed>(io.get_executor(), lo);
        varnholt::sim::GatewayOptions o;
        o.port = 0;
        o.replay = *source;
        // The link between the two servers: band messages that the gateway meets in the recording
        // are passed to the feed. The feed must exist before this line takes its pointer.
        o.on_luld_message = [feed = luld.get()](const std::string& text) { feed->replay_text(text); };
        gateway = std::make_unique<varnholt::sim::Gateway>(io.get_executor(), o);
        gateway->start();
        luld->start();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(gateway->port()); }

    // Runs a test body on the servers' own context. The parameter keeps the body's lambda, and so
    // its captures, alive while the coroutine is being run.
    void run(std::function<asio::awaitable<void>()> body) {
        bool done = false;
        std::exception_ptr error;
        // Called when the body ends, with its exception if there was one. Stopping both servers
        // takes away the remaining work, so run_for returns then instead of after the full 60 s.
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            error = e;
            done = true;
            gateway->stop();
            luld->stop();
        });
        io.run_for(60s);
        ASSERT_TRUE(done) << "test body did not finish";
        // Rethrown outside the event loop, so gtest sees a failed body as a failure of the test
        // that called run.
        if (error) std::rethrow_exception(error);
    }
};

// The recorded fields of the program's own requests, as the gateway received them.
std::vector<std::vector<std::string>> live_requests(const varnholt::sim::Gateway& g, int32_t msg_id) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : g.requests()) {
        if (r.msg_id == msg_id) out.push_back(r.fields);
    }
    return out;
}

TEST(SimReplay, TheProgramsClientGetsTheRecordedStreamsUnderItsOwnIds) {
    TempDir dir;
    const Session session = record_session(dir.path);
    struct Case {
        double speed;
        const char* from;                 // nullptr: from the start
        std::chrono::milliseconds paced;  // the part played at the recorded pace
    };
    // From 0.6 s on: the rows before go out at once (the book of that moment), the rest at pace.
    const std::vector<Case> cases = {
        {0.0, nullptr, 0ms},
        {1.0, nullptr, session.data_span},
        {1.0, "+0.6", session.data_span - 560ms},
    };
    for (const auto& [speed, from, paced] : cases) {
        SCOPED_TRACE("speed " + std::to_string(speed) + " from " + (from ? from : "the start"));
        varnholt::sim::ReplayOptions ro;
        ro.file = session.file;
        ro.speed = speed;
        if (from) ro.from = varnholt::record::parse_time_spec(from);
        Replay replay(ro);
        // Built after the servers, because it needs the feed's port, and so destroyed before them.
        LuldReader luld(replay.luld->port(), session.bands.size());
        replay.run([&]() -> asio::awaitable<void> {
            // The band feed's subscriber is in before the session starts, as the program's is.
            if (!co_await co_eventually([&] { return !replay.luld->received().empty(); })) {
                throw std::runtime_error("the band feed's subscriber did not get in within 10 s");
            }
            auto client = co_await Client::connect(replay.io.get_executor(), replay.address(), 17);
            if (!client) throw std::runtime_error(client.error());
            EXPECT_EQ((*client)->server_version(), recorded_version);
            const Contract c = stock_contract("AAPL");
            auto details = co_await (*client)->req_contract_details(c);
            if (!details) throw std::runtime_error(details.error());
            EXPECT_EQ(details->size(), 1u);
            if (!details->empty()) {
                EXPECT_EQ(details->front().long_name, session.details.long_name);
                EXPECT_EQ(details->front().con_id, session.details.con_id);
            }
            auto depth = co_await (*client)->req_market_depth(c, 20, true);
            auto trades = co_await (*client)->req_tick_by_tick(c, "AllLast", 0, false);
            if (!depth || !trades) throw std::runtime_error("subscribing failed");
            // The clock starts once both subscriptions are made, so the time for connecting
            // doesn't count towards the pace.
            const auto start = std::chrono::steady_clock::now();
            // The trades arrive among the rows but are read after them, so their subscription has
            // to hold them until then.
            for (int i = 0; i < rows_recorded; ++i) expect_row(co_await next_depth(*depth), session.rows[i], i);
            for (std::size_t i = 0; i < session.trades.size(); ++i) {
                auto item = co_await next_within(*trades, 15s);
                const auto* t = item ? std::get_if<TradeTick>(&*item) : nullptr;
                if (t == nullptr) throw std::runtime_error("trade " + std::to_string(i) + " missing");
                EXPECT_EQ(t->price, session.trades[i].price) << i;
                EXPECT_EQ(t->size, session.trades[i].size) << i;
                EXPECT_EQ(t->time, session.trades[i].time) << i;
                EXPECT_EQ(t->exchange, session.trades[i].exchange) << i;
            }
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // The recorded pace: never much faster than the recorded span.
            EXPECT_GE(elapsed, paced / 2);
            // The program's ids, not the recorded ones, went on the wire.
            const auto depth_requests = live_requests(*replay.gateway, msg::out::req_mkt_depth);
            EXPECT_EQ(depth_requests.size(), 1u);
            if (!depth_requests.empty()) {
                // The request id is the third field on the wire, after the message id and the
                // version.
                EXPECT_EQ(depth_requests[0][2], std::to_string(depth->request_id()));
                EXPECT_NE(depth->request_id(), recorded_depth_id);
            }
            (*client)->close();
            co_await (*client)->wait_closed();
        });
        // The join has to come before the next line reads what the thread collected.
        luld.thread.join();
        EXPECT_EQ(luld.got, session.bands);
    }
}

TEST(SimReplay, LoopResetsTheBookAndPlaysTheRowsAgain) {
    TempDir dir;
    const Session session = record_session(dir.path);
    varnholt::sim::ReplayOptions ro;
    ro.file = session.file;
    ro.speed = 0;
    ro.loop = true;
    ro.request_grace = 200ms;  // the recorded trades are not asked for here
    Replay replay(ro);
    replay.run([&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(replay.io.get_executor(), replay.address(), 17);
        if (!client) throw std::runtime_error(client.error());
        const Contract c = stock_contract("AAPL");
        auto details = co_await (*client)->req_contract_details(c);
        auto depth = co_await (*client)->req_market_depth(c, 20, true);
        if (!details || !depth) throw std::runtime_error("requests failed");
        // Three passes, so that the change from one to the next is seen twice. The second shows
        // that the loop goes on after its first repeat.
        for (int pass = 0; pass < 3; ++pass) {
            if (pass > 0) {
                // TWS's 317, which the client turns into its reset marker.
                const auto error = co_await next_depth(*depth);
                // The order matters: first the error as TWS sent it, then the marker that tells a
                // reader to drop its book before the rows start again at 0.
                const auto* e = std::get_if<ErrorItem>(&error);
                EXPECT_TRUE(e && e->code == 317) << "pass " << pass << ": item " << error.index();
                const auto reset = co_await next_depth(*depth);
                EXPECT_TRUE(std::holds_alternative<DepthReset>(reset)) << "pass " << pass << ": " << reset.index();
            }
            for (int i = 0; i < rows_recorded; ++i) expect_row(co_await next_depth(*depth), session.rows[i], i);
        }
        (*client)->close();
        co_await (*client)->wait_closed();
    });
}

TEST(SimReplay, ASymbolTheRecordingLacksIsUnknown) {
    TempDir dir;
    const Session session = record_session(dir.path);
    varnholt::sim::ReplayOptions ro;
    ro.file = session.file;
    ro.speed = 0;
    Replay replay(ro);
    replay.run([&]() -> asio::awaitable<void> {
        auto client = co_await Client::connect(replay.io.get_executor(), replay.address(), 17);
        if (!client) throw std::runtime_error(client.error());
        auto details = co_await (*client)->req_contract_details(stock_contract("MSFT"));
        EXPECT_FALSE(details);
        if (!details) {
            // 200 is TWS's code for a contract it has no definition for, so the program meets the
            // same answer as from a live gateway.
            EXPECT_NE(details.error().find("[200]"), std::string::npos) << details.error();
        }
        (*client)->close();
        co_await (*client)->wait_closed();
    });
}

TEST(SimReplay, AFileThatIsNoRecordingIsRefusedBeforeServing) {
    TempDir dir;
    const auto file = dir.path / "notes.txt";
    { std::ofstream(file) << "not a recording\n"; }
    varnholt::sim::ReplayOptions ro;
    // Load is called directly, without a context or servers, so the refusal can come only from
    // reading the file.
    ro.file = file;
    auto source = varnholt::sim::ReplaySource::load(ro);
    ASSERT_FALSE(source);
    EXPECT_NE(source.error().find("byte 0: not a Varnholt recording"), std::string::npos) << source.error();
}

}  // namespace

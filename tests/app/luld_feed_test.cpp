// The LULD feed task against the simulator's real WebSocket service on
// loopback (plain and TLS), with a recording stand-in for the window and a
// recording log sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/base_sink.h>

#include "fake_app.hpp"
#include "support/wait.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/luld_feed.hpp"
#include "varnholt_gui/luld.hpp"

namespace varnholt::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sim::LuldFeed;
using sim::LuldFeedOptions;

// One captured message. The level is kept beside the text so that a test can check, for example,
// that nothing was logged at error level.
struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps log messages in memory. spdlog's base_sink takes mutex_ before it calls sink_it_ and
// flush_, so those two must not lock it again, while lines(), called from the test thread, has to.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts(spdlog::level::level_enum level) {
        std::vector<std::string> out;
        // lines() returns a copy made under the lock, so this loop runs unlocked. Taking mutex_
        // here as well would deadlock inside lines(), as std::mutex is not recursive.
        for (const auto& line : lines()) {
            if (line.level == level) {
                out.push_back(line.text);
            }
        }
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view into spdlog's own buffer and is valid only during this call, so
        // the text is copied. It is the bare message, without time or level, which lets tests
        // compare whole lines.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

// Test-only certificates, made fresh for each test process: a CA that the
// process trusts through SSL_CERT_FILE, a server certificate it signed for
// "localhost", and a self-signed one nobody trusts.
struct TestCertificates {
    std::filesystem::path dir;
    // Stays false unless the openssl script ends with status 0. Tests that need the files check it
    // first.
    bool ok = false;
    std::string ca() const { return (dir / "ca.pem").string(); }
    sim::LuldTlsFiles trusted() const { return {(dir / "server.pem").string(), (dir / "server.key").string()}; }
    // This certificate also names localhost, so connecting to that host can fail only because of
    // its signer and not because of its name.
    sim::LuldTlsFiles untrusted() const { return {(dir / "self.pem").string(), (dir / "self.key").string()}; }
};

// The static local is filled on the first call, so the openssl script runs once per process and
// later callers get the same files.
TestCertificates& certificates() {
    static TestCertificates certs = [] {
        TestCertificates c;
        // The process id keeps test processes that run at the same time out of each other's files.
        c.dir = std::filesystem::temp_directory_path() /
                ("varnholt-luld-certs-" + std::to_string(::getpid()));
        std::filesystem::create_directories(c.dir);
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before openssl reads it below.
        std::ofstream(c.dir / "server.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
        const std::string d = c.dir.string();
        // With -nodes the private keys are written unencrypted, so openssl does not stop to ask
        // for a passphrase.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Order matters: the CA comes first because it signs the server request, and the
        // self-signed pair is made last. The commands are joined with &&, so the first failure
        // ends the script with a non-zero status.
        const std::string script =
            "cd '" + d + "' && "
            "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Varnholt test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&"
            " openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost &&"
            " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile server.ext -out server.pem &&"
            " openssl req -x509" + key + " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
            " -addext subjectAltName=DNS:localhost";
        // The parentheses make the redirection cover the whole chain. Without them it would apply
        // to the last command alone.
        c.ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
        return c;
    }();
    return certs;
}

class LuldFeedTest : public ::testing::Test {
protected:
    // If the certificates could not be made, the environment is left alone and the plain ws tests
    // still run. The TLS tests then fail on their own check of ok.
    static void SetUpTestSuite() {
        // Before any thread exists: OpenSSL reads this when the task builds its context.
        if (certificates().ok) {
            ::setenv("SSL_CERT_FILE", certificates().ca().c_str(), 1);
        }
    }

    // GoogleTest builds a new fixture object for each test, so the sink installed here starts
    // empty and counts of log lines begin at zero.
    void SetUp() override { log::reset_for_tests(sink, log::Options{false}); }

    // A test that failed early leaves its task running: end it here, on the
    // runtime, so no coroutine is left for the runtime's destructor to tear down.
    void TearDown() override {
        // Holds the tasks started by start_direct, including those a test has already finished.
        // Tasks started through start_luld_task are not in this list; their tests end them with
        // stop_luld_task.
        for (const auto& handle : started_) {
            handle.abort();
            run(handle.join());
        }
    }

    // Runs a coroutine on the runtime and blocks the calling thread until it is done. An exception
    // thrown in the coroutine is rethrown by get(). Call it from the test thread: blocking a
    // runtime thread here takes away a thread the work may need.
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime.executor(), std::move(work), asio::use_future).get();
    }

    // Overwrites the port and both intervals whatever the caller passed; other options, such as
    // tls, are kept. Port 0 leaves the choice of a free port to the system, so tests must ask the
    // feed for its URL. The feed is already started when it is returned.
    std::unique_ptr<LuldFeed> make_feed(LuldFeedOptions options = {}) {
        options.port = 0;
        options.band_interval = 0ms;  // bands only on subscribe and when the test sends them
        options.ping_interval = 0ms;
        auto feed = std::make_unique<LuldFeed>(runtime.executor(), std::move(options));
        feed->start();
        return feed;
    }

    // The task started directly, with a short reconnect delay.
    struct Running {
        // Must live as long as the task should run: dropping the sender closes the signal, and the
        // task takes that as a stop too.
        async::WatchSender<bool> stop;
        async::TaskHandle handle;
    };
    // Goes around AppState, so nothing is registered there and stop_luld_task cannot end this
    // task. Use finish() for that.
    Running start_direct(const std::string& url, const std::string& symbol = "AAPL") {
        auto [tx, rx] = async::make_watch<bool>(runtime.executor(), false);
        luld::FeedTiming timing;
        // Short enough for tests that need several attempts: three failed connects include two of
        // these waits, about 300 ms.
        timing.reconnect_delay = 150ms;
        auto handle = async::spawn(runtime.executor(), luld_background(app.handle, url, symbol, std::move(rx), timing));
        // The copy for TearDown is stored first, because the return statement moves handle away.
        started_.push_back(handle);
        return {std::move(tx), std::move(handle)};
    }
    // Raises the stop signal and waits for the task to end by itself.
    void finish(Running& task) {
        // The signal has to go out before the join, or the join would wait for a task that has no
        // reason to end. Once this returns, the task's last events and log lines are recorded and
        // can be checked without waiting.
        task.stop.send(true);
        run(task.handle.join());
    }

    std::vector<bool> connection_events() const {
        std::vector<bool> out;
        for (const auto& e : app.events(events::luld_connection_status)) {
            // at() throws when the key is missing, so a payload of another shape fails the test
            // instead of reading as false.
            out.push_back(e.payload.at("connected").get<bool>());
        }
        return out;
    }

    // Counts connected and disconnected events alike, so a count of 3 stands for true, false, true
    // after one reconnect. The predicate runs while FakeApp holds the shell's mutex, so it must
    // use the list it is given; calling app.events() in it would deadlock.
    bool wait_connection_events(std::size_t count) const {
        return app.wait_for([&](const std::vector<testing::RecordedEvent>& all) {
            return std::count_if(all.begin(), all.end(), [](const testing::RecordedEvent& e) {
                       return e.name == events::luld_connection_status;
                   }) >= static_cast<std::ptrdiff_t>(count);
        });
    }

    // The connected event follows the completed send of the subscribe, which the
    // service may still be reading: once it has, the service holds the
    // connection and can end it.
    static bool wait_subscribed(const LuldFeed& feed) {
        return feed.wait_until([](const LuldFeed& f) { return !f.received().empty(); });
    }

    // Everything logged so far, one line each: the story of a failed wait.
    std::string log_text() const {
        std::string out;
        for (const auto& line : sink->lines()) {
            out += "\n  " + line.text;
        }
        return out;
    }

    // Succeeds on count lines or more. Tests that need an exact number compare the texts
    // afterwards.
    bool wait_log(spdlog::level::level_enum level, std::size_t count) {
        return varnholt::testing::eventually([&] { return sink->texts(level).size() >= count; });
    }

    async::Runtime runtime{2};  // declared first: outlives everything that runs on it
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    testing::FakeApp app;
    std::vector<async::TaskHandle> started_;
};

// True if either the stop sender or the task handle is still stored, so a false result shows that
// both were cleared. Each lock guard is a temporary that ends with its statement, so the two locks
// are not held together.
asio::awaitable<bool> task_registered(SharedState state) {
    const bool has_sender = (co_await state->luld_shutdown_tx.lock())->has_value();
    const bool has_task = (co_await state->luld_task.lock())->has_value();
    co_return has_sender || has_task;
}

std::vector<std::string> texts_of(const std::vector<sim::LuldReceived>& received) {
    std::vector<std::string> out;
    for (const auto& r : received) {
        out.push_back(r.text);
    }
    return out;
}

TEST_F(LuldFeedTest, SubscribesForwardsBandsAndIgnoresTheRest) {
    auto feed = make_feed();
    auto task = start_direct(feed->url());
    ASSERT_TRUE(wait_connection_events(1));
    EXPECT_EQ(connection_events(), std::vector<bool>{true});
    ASSERT_TRUE(wait_subscribed(*feed));
    EXPECT_EQ(texts_of(feed->received()), std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})"});
    // The log line is waited for separately, since seeing the event does not prove that the line
    // has been written yet.
    ASSERT_TRUE(wait_log(spdlog::level::info, 1));
    EXPECT_EQ(sink->texts(spdlog::level::info), std::vector<std::string>{"LULD WS connected, subscribed to AAPL"});

    // The simulator answers a subscribe with one band of its own.
    ASSERT_EQ(app.wait_events(events::luld_update, 1).size(), 1U);
    // None of the next four messages may reach the page: text that is not JSON, a type in the
    // wrong case, a band without its data object and another type.
    feed->send_text("not json at all");
    feed->send_text(R"({"type":"luld","data":{"symbol":"AAPL","limit_up":1,"limit_down":1}})");
    feed->send_text(R"({"type":"Luld","symbol":"AAPL"})");
    feed->send_text(R"({"type":"Heartbeat"})");
    // Doubles as the marker. Messages on one connection keep their order, so had an earlier one
    // been forwarded, it would be updates[1] instead of this band. The lower-case symbol still
    // matches the AAPL subscription.
    feed->send_band("aapl", 2.0, 1.0, std::nullopt);

    const auto updates = app.wait_events(events::luld_update, 2);
    ASSERT_EQ(updates.size(), 2U);
    // Compared as text and not as parsed JSON, which pins the key order, the 2.0 number form, the
    // symbol's case as received, and null for a missing indicator.
    EXPECT_EQ(updates[1].text, R"({"symbol":"aapl","limit_up":2.0,"limit_down":1.0,"indicator":null})");

    finish(task);
    // Stopped by its signal: a close frame to the service, then connected false, and nothing else logged.
    EXPECT_EQ(connection_events(), (std::vector<bool>{true, false}));
    // The service reads the close frame in its own time, so this needs a wait even though the task
    // has ended.
    EXPECT_TRUE(feed->wait_until([](const LuldFeed& f) { return f.close_frames_received() == 1; }));
    // Counts lines of all levels: the one line is the connect message, so the ignored messages and
    // the stop were not logged.
    EXPECT_EQ(sink->lines().size(), 1U);
}

// A band that cannot be true (another stock's, no stock's, no limits, crossed
// limits) never reaches the page; each kind is said once in a run of the feed,
// across its reconnections.
TEST_F(LuldFeedTest, BandsThatCannotBeTrueAreDroppedWithOneWarningPerKind) {
    auto feed = make_feed();
    auto task = start_direct(feed->url());
    ASSERT_TRUE(wait_subscribed(*feed));
    ASSERT_EQ(app.wait_events(events::luld_update, 1).size(), 1U);  // the answer to the subscribe
    // Eight bands of four kinds. The first two have no symbol, the third is for MSFT, the next
    // three lack two positive limits, and the last two have limit_down at or above limit_up.
    const auto send_untrue_bands = [&] {
        feed->send_text(R"({"type":"Luld","data":null})");
        feed->send_text(R"({"type":"Luld","data":{"limit_up":2,"limit_down":1}})");
        feed->send_band("MSFT", 430.5, 389.5, std::string("N"));
        // The limit sent as a string is read as 0, not converted to 12.5, which is why the warning
        // below says limit_down 0.
        feed->send_text(R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":12,"limit_down":"12.5"}})");
        feed->send_band("AAPL", 0.0, 0.0, std::nullopt);
        feed->send_band("AAPL", 5.0, -1.0, std::nullopt);
        feed->send_band("AAPL", 5.0, 6.0, std::nullopt);
        // Equal limits count as crossed. This one adds no warning because 5 and 6 just before it
        // already used up that kind.
        feed->send_band("AAPL", 5.0, 5.0, std::nullopt);
    };
    send_untrue_bands();
    feed->send_band("AAPL", 2.0, 1.0, std::nullopt);  // the marker: everything before it is handled
    auto updates = app.wait_events(events::luld_update, 2);
    ASSERT_EQ(updates.size(), 2U);
    EXPECT_EQ(updates[1].text, R"({"symbol":"AAPL","limit_up":2.0,"limit_down":1.0,"indicator":null})");

    feed->close_connections();
    // The third event is the new connection, after true for the first and false for its end.
    ASSERT_TRUE(wait_connection_events(3));
    ASSERT_TRUE(feed->wait_until([](const LuldFeed& f) { return f.received().size() >= 2; }));
    ASSERT_EQ(app.wait_events(events::luld_update, 3).size(), 3U);  // the answer to the new subscribe
    // The same eight again, on the second connection. The updates are now the subscribe answer,
    // the marker, the second answer and the second marker, so the last one is updates[3].
    send_untrue_bands();
    feed->send_band("AAPL", 3.0, 1.5, std::nullopt);
    updates = app.wait_events(events::luld_update, 4);
    ASSERT_EQ(updates.size(), 4U);
    EXPECT_EQ(updates[3].text, R"({"symbol":"AAPL","limit_up":3.0,"limit_down":1.5,"indicator":null})");

    // Sixteen untrue bands give four lines, each with the values of the first band of its kind. No
    // wait is needed, because the second marker has arrived and the bands before it were handled
    // first.
    EXPECT_EQ(sink->texts(spdlog::level::warn),
              (std::vector<std::string>{
                  "LULD band without symbol dropped",
                  "LULD band for another symbol dropped (MSFT, subscribed to AAPL)",
                  "LULD band without two positive limits dropped (limit_up 12, limit_down 0)",
                  "LULD band with limit_down not below limit_up dropped (limit_up 5, limit_down 6)",
              }));
    finish(task);
}

TEST_F(LuldFeedTest, PingGetsExactlyOnePongAndStaysConnected) {
    auto feed = make_feed();
    auto task = start_direct(feed->url());
    ASSERT_TRUE(wait_connection_events(1));
    ASSERT_TRUE(wait_subscribed(*feed));  // the service sends only on connections it holds
    feed->send_ping();
    feed->send_band("AAPL", 2.0, 1.0, std::nullopt);  // a marker band after the ping
    ASSERT_TRUE(feed->wait_until([](const LuldFeed& f) { return f.received().size() >= 2; }));
    // The band after the ping has been handled, so any second pong would have been sent by now.
    ASSERT_EQ(app.wait_events(events::luld_update, 2).size(), 2U);
    // Two texts in total: the subscribe and a single pong. The wait above accepts two or more, so
    // this comparison is what catches an extra pong.
    EXPECT_EQ(texts_of(feed->received()),
              (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})", R"({"action":"pong"})"}));
    EXPECT_EQ(connection_events(), std::vector<bool>{true});
    // One accepted connection shows that the ping did not cause a quiet reconnect, which the event
    // list would show as well.
    EXPECT_EQ(feed->accepted_connections(), 1U);
    finish(task);
}

// One way for the service to end a connection. The action is a plain function pointer, so the
// lambdas given for it cannot capture. The name becomes part of the test name, where GoogleTest
// allows only letters, digits and underscores.
struct ServiceEnding {
    const char* name;
    void (*end)(LuldFeed&);
};

class LuldServiceEndingTest : public LuldFeedTest, public ::testing::WithParamInterface<ServiceEnding> {};

TEST_P(LuldServiceEndingTest, ReportsDisconnectWaitsAndSubscribesAgain) {
    auto feed = make_feed();
    auto task = start_direct(feed->url());
    ASSERT_TRUE(wait_connection_events(1));
    ASSERT_TRUE(wait_subscribed(*feed));
    GetParam().end(*feed);
    ASSERT_TRUE(wait_connection_events(3)) << feed->accepted_connections() << " accepted; log:" << log_text();
    EXPECT_EQ(connection_events(), (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(feed->wait_until([](const LuldFeed& f) { return f.received().size() >= 2; }))
        << feed->accepted_connections() << " accepted, " << feed->open_connections() << " open, "
        << feed->received().size() << " received; log:" << log_text();
    // Three info lines are due: connected, disconnected, connected. The last may be written after
    // its event is seen, so it is waited for before the exact comparison.
    ASSERT_TRUE(wait_log(spdlog::level::info, 3));
    const auto received = feed->received();
    ASSERT_EQ(received.size(), 2U);
    EXPECT_EQ(received[0].text, received[1].text);
    // Different connection ids prove that the second subscribe came over a new connection and was
    // not a repeat on the old one.
    EXPECT_NE(received[0].connection, received[1].connection);
    // The message says 5s although start_direct sets a 150 ms delay, so this text does not follow
    // the timing passed in.
    EXPECT_EQ(sink->texts(spdlog::level::info),
              (std::vector<std::string>{"LULD WS connected, subscribed to AAPL",
                                        "LULD WS disconnected, reconnecting in 5s...",
                                        "LULD WS connected, subscribed to AAPL"}));
    EXPECT_TRUE(sink->texts(spdlog::level::warn).empty());
    finish(task);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LuldServiceEndingTest,
    ::testing::Values(ServiceEnding{"close_frame", [](LuldFeed& f) { f.close_connections(); }},
                      ServiceEnding{"tcp_drop", [](LuldFeed& f) { f.drop_connections(); }},
                      ServiceEnding{"service_restart", [](LuldFeed& f) { f.restart(); }}),
    [](const ::testing::TestParamInfo<ServiceEnding>& param_info) { return std::string(param_info.param.name); });

TEST_F(LuldFeedTest, ServiceClosingWithoutCloseFrameIsNoReadError) {
    auto feed = make_feed();
    auto task = start_direct(feed->url());
    ASSERT_TRUE(wait_connection_events(1));
    ASSERT_TRUE(wait_subscribed(*feed));
    feed->close_connections();
    ASSERT_TRUE(wait_connection_events(3));
    // Looks at the error level alone, after the reconnect, when the end of the first connection
    // has been dealt with. The exact info lines are checked by the parameterized test above.
    EXPECT_TRUE(sink->texts(spdlog::level::err).empty());
    finish(task);
}

// An attempt that never gets past the opening handshake: the peer accepts TCP,
// reads the upgrade request and stays silent.
TEST_F(LuldFeedTest, StopWhileConnectingEndsSilently) {
    // Never run: the acceptor and the socket are used with blocking calls only, on the test
    // thread.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    Args args;
    args.luld_ws_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/luld";
    auto state = std::make_shared<AppState>(runtime.executor(), args);
    run(start_luld_task(app.handle, state, "AAPL"));

    asio::ip::tcp::socket peer(io);
    // Blocks until the task has connected over TCP, so the stop below cannot come before the
    // attempt has begun.
    silent.accept(peer);
    // Four bytes are enough to see the request start. Nothing is ever written back, so the
    // handshake stays pending.
    char first[4];
    asio::read(peer, asio::buffer(first));  // the upgrade request has begun
    EXPECT_EQ(std::string(first, 4), "GET ");

    run(stop_luld_task(state));
    // No connected event was sent, so the stop must not send a disconnected one either.
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(sink->lines().empty());
    EXPECT_FALSE(run(task_registered(state)));
}

TEST_F(LuldFeedTest, StopDuringReconnectDelayEndsTheTask) {
    auto feed = make_feed();
    Args args;
    args.luld_ws_url = feed->url();
    auto state = std::make_shared<AppState>(runtime.executor(), args);
    run(start_luld_task(app.handle, state, "MSFT"));
    ASSERT_TRUE(wait_connection_events(1));
    ASSERT_TRUE(wait_subscribed(*feed));
    feed->stop();  // no listener any more: the task ends up waiting 5 s between attempts
    // The events are true, then false for the lost connection. Attempts after that fail to connect
    // and add no event.
    ASSERT_TRUE(wait_connection_events(2));
    // The second info line announces the reconnect, so the task has left the old connection when
    // the stop arrives.
    ASSERT_TRUE(wait_log(spdlog::level::info, 2));
    run(stop_luld_task(state));
    // Still two events: stopping while disconnected does not report false a second time.
    EXPECT_EQ(connection_events(), (std::vector<bool>{true, false}));
    // Stopping again is a no-op.
    run(stop_luld_task(state));
}

TEST_F(LuldFeedTest, StartWhileRunningClosesTheOldTasksSignal) {
    auto feed = make_feed();
    Args args;
    args.luld_ws_url = feed->url();
    auto state = std::make_shared<AppState>(runtime.executor(), args);
    run(start_luld_task(app.handle, state, "AAPL"));
    ASSERT_TRUE(wait_connection_events(1));
    // There is no stop in between. The second start replaces what the state holds for the first
    // task, and losing its sender is what tells that task to end.
    run(start_luld_task(app.handle, state, "MSFT"));
    // The old task sees its signal closed, says goodbye and ends; the new one subscribes.
    ASSERT_TRUE(feed->wait_until([](const LuldFeed& f) {
        // The old goodbye and the new subscribe come from two tasks and may arrive in either
        // order, so the three conditions are waited for together.
        return f.received().size() == 2 && f.close_frames_received() == 1 && f.open_connections() == 1;
    }));
    EXPECT_EQ(feed->received()[1].text, R"({"action":"subscribe","symbol":"MSFT"})");
    run(stop_luld_task(state));
    EXPECT_TRUE(feed->wait_until([](const LuldFeed& f) { return f.open_connections() == 0; }));
}

// The URL comes from a function because the feed's port is known only once the test has started
// it. The function may also change the feed before the first attempt.
struct UnreachableCase {
    const char* name;
    std::string (*url)(LuldFeed&);
    std::string error;  // expected tail of the WARN line
};

class LuldUnreachableTest : public LuldFeedTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(LuldUnreachableTest, WarnsOncePerAttemptAndEmitsNothing) {
    auto feed = make_feed();
    const auto& c = GetParam();
    const std::string url = c.url(*feed);
    auto task = start_direct(url);
    // Three warnings mean three attempts: the task keeps trying even when the URL itself can never
    // work.
    ASSERT_TRUE(wait_log(spdlog::level::warn, 3));
    for (const auto& line : sink->texts(spdlog::level::warn)) {
        EXPECT_EQ(line, "LULD WS connect failed (" + url + "): " + c.error);
    }
    // A disconnected event belongs to a connection that was once reported, so failed attempts
    // leave the page without any event.
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(sink->texts(spdlog::level::info).empty());
    finish(task);
}

// Binding to port 0 yields a free port number, and closing the acceptor again leaves nobody
// listening there, so a connect is refused. The feed parameter is unused and is there to fit
// UnreachableCase::url.
std::string closed_port_url(LuldFeed&) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    return "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/luld";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LuldUnreachableTest,
    ::testing::Values(
        UnreachableCase{"nothing_listening", closed_port_url, "Connection refused"},
        UnreachableCase{"wrong_path",
                        [](LuldFeed& f) { return "ws://127.0.0.1:" + std::to_string(f.port()) + "/api/ws/other"; },
                        "The WebSocket handshake was declined by the remote peer"},
        UnreachableCase{"upgrades_refused",
                        [](LuldFeed& f) {
                            // Set while the URL is being made, before the task exists, so the
                            // first attempt is already refused.
                            f.set_refuse_upgrades(true);
                            return f.url();
                        },
                        "The WebSocket handshake was declined by the remote peer"},
        UnreachableCase{"http_scheme", [](LuldFeed&) { return std::string("http://127.0.0.1:1/api/ws/luld"); },
                        "unsupported URL scheme \"http\" (expected ws or wss)"},
        UnreachableCase{"not_a_url", [](LuldFeed&) { return std::string("not a url"); },
                        "invalid URL (expected ws://host[:port]/path or wss://...)"},
        UnreachableCase{"port_out_of_range",
                        [](LuldFeed&) { return std::string("ws://127.0.0.1:70000/api/ws/luld"); },
                        "invalid port in URL"}),
    [](const ::testing::TestParamInfo<UnreachableCase>& param_info) { return std::string(param_info.param.name); });

struct TlsCase {
    const char* name;
    bool trusted_certificate;
    const char* host;  // in the URL
    bool connects;
};

class LuldTlsTest : public LuldFeedTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(LuldTlsTest, VerifiesTheServiceCertificateAndName) {
    ASSERT_TRUE(certificates().ok) << "openssl could not make the test certificates";
    const auto& c = GetParam();
    LuldFeedOptions options;
    options.tls = c.trusted_certificate ? certificates().trusted() : certificates().untrusted();
    auto feed = make_feed(options);
    const std::string url = feed->url(c.host);
    auto task = start_direct(url);
    if (c.connects) {
        ASSERT_TRUE(wait_connection_events(1));
        EXPECT_EQ(connection_events(), std::vector<bool>{true});
        ASSERT_EQ(app.wait_events(events::luld_update, 1).size(), 1U);  // the answer to the subscribe
        EXPECT_EQ(texts_of(feed->received()), std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})"});
    } else {
        // Two warnings show that a refused certificate is retried like other connect failures.
        ASSERT_TRUE(wait_log(spdlog::level::warn, 2));
        const auto warn = sink->texts(spdlog::level::warn).front();
        // rfind with position 0 matches only at the start, so this is a prefix check. The detail
        // after "certificate verify failed" is left open, and the two failing cases can differ
        // there.
        EXPECT_EQ(warn.rfind("LULD WS connect failed (" + url + "): certificate verify failed", 0), 0U) << warn;
        EXPECT_TRUE(app.events().empty());
        // The client gives up during the TLS handshake, so the service counts no accepted
        // connection.
        EXPECT_EQ(feed->accepted_connections(), 0U);
    }
    finish(task);
}

// Each failing case changes one thing from the working one: the certificate's signer, or the host
// in the URL. That way trust and name checking are tested apart.
INSTANTIATE_TEST_SUITE_P(Cases, LuldTlsTest,
                         ::testing::Values(TlsCase{"trusted_ca_and_name", true, "localhost", true},
                                           TlsCase{"untrusted_certificate", false, "localhost", false},
                                           TlsCase{"name_mismatch", true, "127.0.0.1", false}),
                         [](const ::testing::TestParamInfo<TlsCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace varnholt::gui

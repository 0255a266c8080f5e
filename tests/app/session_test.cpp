// The market session and its commands, headless: the real back end against
// varnholt-sim on loopback, with a recording stand-in for the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_alert_sink.hpp"
#include "fake_app.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/sim/gateway.hpp"
#include "varnholt/sim/luld_feed.hpp"
#include "varnholt_gui/commands.hpp"
#include "varnholt_gui/luld.hpp"
#include "varnholt_gui/session.hpp"

namespace varnholt::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeApp;
using testing::RecordedEvent;

constexpr std::int32_t req_mkt_depth = ibkr::msg::out::req_mkt_depth;

// Names of the recorded events, in order.
std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

using varnholt::testing::eventually;

// The events recorded after the last `name` event (none when there is none).
std::vector<RecordedEvent> after_last(const std::vector<RecordedEvent>& events, const std::string& name) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->name == name) return {it.base(), events.end()};
    }
    return {};
}

class SessionTest : public ::testing::Test {
protected:
    void start(Args args = {}, sim::Script script = {}, double trade_rate = 0) {
        sim::GatewayOptions options;
        options.port = 0;
        options.trade_rate = trade_rate;
        options.record_sent = true;  // the depth rows sent tell what the book must reach
        options.script = std::move(script);
        gateway = std::make_unique<sim::Gateway>(rt.executor(), options);
        gateway->start();
        args.port = gateway->port();
        if (args.luld_ws_url == Args{}.luld_ws_url) {
            args.luld_ws_url = "ws://127.0.0.1:1/api/ws/luld";  // no feed unless the test runs one
        }
        state = std::make_shared<AppState>(rt.executor(), args);
    }

    void TearDown() override {
        if (state) {
            run(disconnect_inner(app.handle, state));
        }
        if (gateway) {
            gateway->stop();
        }
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
    }

    void connect(const std::string& symbol, std::uint64_t depth = 15) {
        auto result = run(connect_command(app.handle, state, symbol, depth));
        ASSERT_TRUE(result) << result.error();
    }

    // The last depth-update once its update_count has reached `count`.
    nlohmann::ordered_json wait_update_count(std::uint64_t count) {
        app.wait_for([&](const std::vector<RecordedEvent>& all) {
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                if (it->name == events::depth_update) return it->payload["update_count"].get<std::uint64_t>() >= count;
            }
            return false;
        });
        auto updates = app.events(events::depth_update);
        return updates.empty() ? nlohmann::ordered_json{} : updates.back().payload;
    }

    // Depth rows the gateway has sent so far (plain and with market maker).
    std::uint64_t depth_rows_sent() {
        std::uint64_t n = 0;
        for (const auto& frame : gateway->sent()) {
            if (frame.fields.empty()) continue;
            const auto id = ibkr::wire::parse_int(frame.fields[0]);
            if (id == ibkr::msg::in::market_depth || id == ibkr::msg::in::market_depth_l2) ++n;
        }
        return n;
    }

    // The last depth-update once the book holds every row the gateway has sent
    // for the running session (its first book is sent as the request is handled).
    nlohmann::ordered_json settle(std::uint64_t rows_before_session = 0) {
        EXPECT_TRUE(eventually([&] { return gateway->request_count(req_mkt_depth) > 0; }));
        return wait_update_count(depth_rows_sent() - rows_before_session);
    }

    std::size_t session_starts() { return app.events(events::session_starting).size(); }

    // A LULD feed on loopback that sends a band on subscribe and what the test sends;
    // `args` get its address with the feed switched on.
    std::unique_ptr<sim::LuldFeed> band_feed(Args& args) {
        sim::LuldFeedOptions options;
        options.port = 0;
        options.band_interval = 0ms;
        options.ping_interval = 0ms;
        auto feed = std::make_unique<sim::LuldFeed>(rt.executor(), options);
        feed->start();
        args.luld_enabled = true;
        args.luld_ws_url = feed->url();
        return feed;
    }

    std::int32_t rows() { return run([](SharedState s) -> asio::awaitable<std::int32_t> { co_return *co_await s->ibkr_rows.lock(); }(state)); }

    varnholt::testing::LogCapture logs;
    async::Runtime rt{2};
    FakeApp app;
    std::unique_ptr<sim::Gateway> gateway;
    SharedState state;
};

TEST_F(SessionTest, ConnectEmitsCompanyStatusTitleAndLadders) {
    start();
    connect("  aapl ");
    const auto status = app.wait_events(events::connection_status, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].text, R"({"connected":true,"symbol":"AAPL","ibkr_rows":15})");
    ASSERT_EQ(app.events(events::company_info).size(), 1u);
    EXPECT_FALSE(app.events(events::company_info)[0].payload["long_name"].get<std::string>().empty());
    EXPECT_EQ(app.titles(), std::vector<std::string>{"AAPL Varnholt"});

    const auto update = wait_update_count(1);
    ASSERT_FALSE(update.is_null());
    EXPECT_FALSE(update["bids"].empty());
    EXPECT_LE(update["bids"].size(), 15u);
    EXPECT_LT(update["best_bid"].get<double>(), update["best_ask"].get<double>());
    EXPECT_NEAR(update["spread"].get<double>(), update["best_ask"].get<double>() - update["best_bid"].get<double>(), 1e-12);
}

TEST_F(SessionTest, RowsBetweenTwoTicksGiveOneUpdateAndNothingIsLost) {
    start();
    connect("AAPL");
    wait_update_count(1);
    const auto before = settle();
    const auto base = before["update_count"].get<std::uint64_t>();
    const auto emitted = app.events(events::depth_update).size();
    gateway->depth_burst(200);
    const auto after = wait_update_count(base + 200);
    EXPECT_EQ(after["update_count"].get<std::uint64_t>(), base + 200);
    EXPECT_EQ(depth_rows_sent(), base + 200);
    // Usually one emission; two when the burst straddles a tick.
    EXPECT_LE(app.events(events::depth_update).size() - emitted, 2u);
}

TEST_F(SessionTest, ReconnectStartsAFreshSession) {
    start();
    connect("AAPL");
    gateway->trade_burst(3);  // RTVolume arrives with trades
    const auto first = settle();
    ASSERT_GT(first["update_count"].get<std::uint64_t>(), 0u);
    app.clear();
    connect("MSFT");
    const auto second = wait_update_count(1);
    const auto first_of_new = app.events(events::depth_update).front().payload;
    // Counts only the new session's rows, delta restarted, volume not yet seen.
    EXPECT_LE(first_of_new["update_count"].get<std::uint64_t>(), second["update_count"].get<std::uint64_t>());
    EXPECT_EQ(first_of_new["total_volume"].get<double>(), 0.0);
    EXPECT_EQ(first_of_new["vwap"].get<double>(), 0.0);
    EXPECT_LE(std::abs(first_of_new["cumulative_delta"].get<double>()), 1.0);
    EXPECT_EQ(app.titles().back(), "MSFT Varnholt");
}

TEST_F(SessionTest, IdleBookSendsNothingUntilADepthChangeAsksForOne) {
    sim::Script script;
    // The request stands, with a notice only: no rows ever come.
    script.depth.errors = {{2152, "Exchanges - Depth: ; Top: BYX"}};
    script.depth.reject = true;
    start({}, script);
    connect("AAPL");
    EXPECT_TRUE(logs.wait_for("Depth notice for AAPL: Exchanges - Depth: ; Top: BYX"));
    ASSERT_TRUE(run(set_depth_command(app.handle, state, 15)));  // 15 rows for 15 levels: no restart
    const auto updates = app.wait_events(events::depth_update, 1);
    // The refresh is the first update of the session: none came while the book was idle.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].text,
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
              R"("pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,"upticks":0,"downticks":0,)"
              R"("total_volume":0.0,"vwap":0.0})");
    EXPECT_EQ(gateway->request_count(req_mkt_depth), 1u);
}

TEST_F(SessionTest, SetDepthRestartRule) {
    struct Step {
        std::uint64_t depth;
        bool restarts;
        std::int32_t rows_after;
    };
    struct Case {
        const char* name;
        std::int32_t option_rows;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"default options", 10, {{20, true, 20}, {20, false, 20}, {16, false, 20}, {15, true, 15}, {5, true, 10}}},
        {"--ibkr-rows 30", 30, {{10, true, 30}, {15, true, 30}, {25, true, 30}, {26, false, 30}, {31, true, 31}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        args.ibkr_rows = c.option_rows;
        app.clear();
        start(args);
        connect("AAPL", 15);
        EXPECT_EQ(rows(), std::max(15, c.option_rows));
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.depth);
            const auto starts = session_starts();
            ASSERT_TRUE(run(set_depth_command(app.handle, state, step.depth)));
            EXPECT_EQ(session_starts() > starts, step.restarts);
            EXPECT_EQ(rows(), step.rows_after);
            // The depth request goes out from the forwarding task, once per session.
            EXPECT_TRUE(eventually([&] { return gateway->request_count(req_mkt_depth) == session_starts(); }));
        }
        run(disconnect_inner(app.handle, state));
        gateway->stop();
    }
}

TEST_F(SessionTest, SetDepthWithoutASessionOnlyRecordsRows) {
    start();
    ASSERT_TRUE(run(set_depth_command(app.handle, state, 15)));
    EXPECT_EQ(rows(), 20);
    ASSERT_TRUE(run(set_depth_command(app.handle, state, std::numeric_limits<std::uint64_t>::max())));
    EXPECT_EQ(rows(), std::numeric_limits<std::int32_t>::max());  // saturates, never wraps
    EXPECT_EQ(gateway->request_count(req_mkt_depth), 0u);
    EXPECT_TRUE(app.events().size() <= 1u);  // at most the refresh of an empty book
}

TEST_F(SessionTest, ConnectFailureKeepsTheSymbolAndSaysWhy) {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    Args args;
    args.port = probe.local_endpoint().port();
    probe.close();
    state = std::make_shared<AppState>(rt.executor(), args);
    auto result = run(connect_command(app.handle, state, "abat", 5));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("IBKR connect failed: ", 0), 0u) << result.error();
    const auto s = run(get_state_command(state));
    EXPECT_EQ(s.symbol, std::optional<std::string>("ABAT"));
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.depth, 10u);
    EXPECT_FALSE(s.company_info);
    // The page is cleared for the new symbol, then told why nothing came.
    const auto events = app.events();
    ASSERT_EQ(names(events), (std::vector<std::string>{events::session_starting, events::session_error}));
    EXPECT_EQ(events[0].text, R"({"symbol":"ABAT"})");
    EXPECT_EQ(events[1].payload["symbol"], "ABAT");
    EXPECT_EQ(events[1].payload["message"], result.error());
}

TEST_F(SessionTest, BlankSymbolIsRefusedAndChangesNothing) {
    start();
    auto result = run(connect_command(app.handle, state, " \t\u00a0", 30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Symbol cannot be empty");
    EXPECT_EQ(run(get_state_command(state)).depth, 15u);
}

TEST_F(SessionTest, EndOfTheDepthStreamReportsDisconnectedAndWhy) {
    start({}, {}, 50);
    connect("AAPL");
    wait_update_count(1);
    gateway->drop_connections();
    const auto errors = app.wait_events(events::session_error, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, R"({"symbol":"AAPL","message":"Connection to TWS lost: TWS closed the connection"})");
    const auto status = app.events(events::connection_status);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1].text, R"({"connected":false,"symbol":"AAPL","ibkr_rows":15})");
    EXPECT_TRUE(logs.wait_for("INFO varnholt_gui: IBKR depth stream ended"));
    EXPECT_FALSE(run(get_state_command(state)).connected);
    // The whole session went with its depth: nothing of it follows the status.
    const auto tail = after_last(app.events(), events::connection_status);
    EXPECT_EQ(names(tail), std::vector<std::string>{events::session_error});
    // The title is reset after the page has been told, by the same task.
    EXPECT_TRUE(eventually([&] {
        const auto titles = app.titles();
        return !titles.empty() && titles.back() == "Varnholt";
    }));
}

TEST_F(SessionTest, DisconnectStopsEverythingAndResetsTheTitle) {
    start();
    connect("AAPL");
    wait_update_count(1);
    ASSERT_TRUE(run(disconnect_command(app.handle, state)));
    EXPECT_TRUE(logs.wait_for("IBKR background task shutting down"));
    const auto status = app.events(events::connection_status);
    EXPECT_EQ(status.back().text, R"({"connected":false,"symbol":"AAPL","ibkr_rows":15})");
    EXPECT_EQ(app.titles().back(), "Varnholt");
    // The connection is closed at once, so nothing of the session can follow.
    EXPECT_TRUE(eventually([&] { return gateway->open_connections() == 0u; }));
    const auto count = app.events().size();
    gateway->depth_burst(50);
    gateway->trade_burst(5);
    EXPECT_EQ(app.events().size(), count);
    const auto volume = run([](SharedState s) -> asio::awaitable<double> { co_return *co_await s->total_volume.lock(); }(state));
    EXPECT_EQ(volume, 0.0);
}

// Closing the window: the session stops, its requests are cancelled on the
// wire and its connection closed, and the LULD task ends, before shut_down
// returns. With nothing left running a second one does nothing at all.
TEST_F(SessionTest, ShutDownStopsTheSessionItsConnectionAndTheFeed) {
    Args args;
    args.luld_enabled = true;  // the feed task runs (and retries: its address is closed)
    start(args);
    connect("AAPL");
    wait_update_count(1);
    ASSERT_TRUE(eventually([&] { return gateway->request_count(ibkr::msg::out::req_mkt_data) == 1u; }));

    run(shut_down(app.handle, state));
    EXPECT_TRUE(logs.wait_for("INFO varnholt_gui: IBKR background task shutting down"));
    EXPECT_TRUE(logs.wait_for("INFO varnholt_gui: Session and LULD feed stopped"));
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_mkt_depth), 1u);
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_tick_by_tick), 1u);
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_mkt_data), 1u);
    EXPECT_TRUE(eventually([&] { return gateway->open_connections() == 0u; }));
    EXPECT_FALSE(run(get_state_command(state)).connected);
    EXPECT_FALSE(run(stop_luld_task(state))) << "the LULD task is still registered";
    // The feed's band must not outlive it on the page.
    EXPECT_EQ(app.events().back().name, events::luld_connection_status);
    EXPECT_EQ(app.events().back().text, R"({"connected":false})");

    const auto count = app.events().size();
    run(shut_down(app.handle, state));
    EXPECT_EQ(app.events().size(), count);
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_mkt_depth), 1u);
}

TEST_F(SessionTest, DepthResetEmptiesTheBookBeforeFreshRows) {
    start();
    connect("AAPL");
    wait_update_count(1);
    const auto before = settle();
    gateway->depth_reset();
    // The reset re-sends the whole book: the count reaches every row sent.
    const auto last = settle();
    // The book holds exactly the re-sent rows: no stale duplicates beside them.
    EXPECT_EQ(last["bids"].size(), before["bids"].size());
    EXPECT_EQ(last["best_bid"], before["best_bid"]);
}

TEST_F(SessionTest, TradesAreEmittedAsTheyArrive) {
    start();
    connect("AAPL");
    wait_update_count(1);
    gateway->trade_burst(20);
    const auto trades = app.wait_events(events::trade_update, 20);
    ASSERT_GE(trades.size(), 20u);
    for (const auto& t : trades) {
        EXPECT_EQ(t.payload.size(), 4u);
        EXPECT_EQ(t.payload["time"].get<std::string>().size(), 8u);
    }
}

// Order flow: nothing of it while the box is off; switched on, each ladder
// refresh comes right after the flow of its levels, and trades at the best prices
// count as bought at the ask and sold at the bid.
TEST_F(SessionTest, FlowIsSentOnlyWhileOnAndCountsTradesAtTheQuotes) {
    start();
    connect("AAPL");
    settle();
    gateway->trade_burst(5);
    app.wait_events(events::trade_update, 5);
    EXPECT_TRUE(app.events(events::flow_update).empty());

    run(set_flow_enabled_command(state, true));
    app.wait_events(events::flow_update, 1);
    {
        // The first flow goes just before the refresh it belongs to, and knows no change yet.
        const auto all = app.events();
        const auto flow_at = std::find_if(all.begin(), all.end(), [](const RecordedEvent& e) { return e.name == events::flow_update; });
        ASSERT_NE(flow_at, all.end());
        ASSERT_NE(flow_at + 1, all.end());
        const auto& depth = *(flow_at + 1);
        ASSERT_EQ(depth.name, events::depth_update);
        EXPECT_EQ(flow_at->payload["update_count"], depth.payload["update_count"]);
        EXPECT_EQ(flow_at->payload["window"], 60);
        ASSERT_EQ(flow_at->payload["bids"].size(), depth.payload["bids"].size());
        ASSERT_EQ(flow_at->payload["asks"].size(), depth.payload["asks"].size());
        for (std::size_t i = 0; i < depth.payload["bids"].size(); ++i) {
            EXPECT_EQ(flow_at->payload["bids"][i]["price"], depth.payload["bids"][i]["price"]);
            EXPECT_TRUE(flow_at->payload["bids"][i]["change"].is_null());
        }
    }

    const std::size_t trades_before = app.events(events::trade_update).size();
    gateway->trade_burst(30);
    const auto trades = app.wait_events(events::trade_update, trades_before + 30);
    std::int64_t traded = 0;
    for (std::size_t i = trades_before; i < trades.size(); ++i) traded += trades[i].payload["size"].get<std::int64_t>();
    // Volume in the window: what was traded since the box went on, every trade at a best price.
    const auto volume = [](const nlohmann::ordered_json& flow) {
        std::int64_t sum = 0;
        for (const char* side : {"bids", "asks"}) {
            for (const auto& level : flow[side]) sum += level["bought"].get<std::int64_t>() + level["sold"].get<std::int64_t>();
        }
        return sum;
    };
    ASSERT_TRUE(app.wait_for([&](const std::vector<RecordedEvent>& all) {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->name == events::flow_update) return volume(it->payload) == traded;
        }
        return false;
    })) << "traded " << traded;
    const auto flow = app.events(events::flow_update).back().payload;
    for (std::size_t i = 0; i < flow["bids"].size(); ++i) {
        EXPECT_EQ(flow["bids"][i]["bought"], 0) << "bid level " << i;
        if (i > 0) {
            EXPECT_EQ(flow["bids"][i]["sold"], 0) << "bid level " << i;
        }
    }
    for (std::size_t i = 0; i < flow["asks"].size(); ++i) {
        EXPECT_EQ(flow["asks"][i]["sold"], 0) << "ask level " << i;
        if (i > 0) {
            EXPECT_EQ(flow["asks"][i]["bought"], 0) << "ask level " << i;
        }
    }
    EXPECT_GT(flow["bids"][0]["sold"].get<std::int64_t>() + flow["asks"][0]["bought"].get<std::int64_t>(), 0);

    // Off again: trades and refreshes carry no flow.
    run(set_flow_enabled_command(state, false));
    app.clear();
    gateway->trade_burst(5);
    app.wait_events(events::trade_update, 5);
    ASSERT_TRUE(run(set_depth_command(app.handle, state, 15)));  // a refresh without a restart
    app.wait_events(events::depth_update, 1);
    EXPECT_TRUE(app.events(events::flow_update).empty());
}

// A map column's levels: price to resting size.
std::map<double, std::int64_t> map_levels(const nlohmann::ordered_json& column) {
    std::map<double, std::int64_t> out;
    const auto& flat = column["levels"];
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out[flat[i].get<double>()] = flat[i + 1].get<std::int64_t>();
    return out;
}

// The index (among map-column events) of the first column from `from` on that
// `holds` is true of, once it has come; nullopt when none comes.
std::optional<std::size_t> wait_column(const FakeApp& app, std::size_t from,
                                       const std::function<bool(const nlohmann::ordered_json&)>& holds) {
    std::optional<std::size_t> found;
    app.wait_for([&](const std::vector<RecordedEvent>& all) {
        std::size_t n = 0;
        for (const auto& e : all) {
            if (e.name != events::map_column) continue;
            if (n >= from && holds(e.payload)) {
                found = n;
                return true;
            }
            ++n;
        }
        return false;
    });
    return found;
}

bool is_gap(const nlohmann::ordered_json& c) { return c["gap"] == true; }
bool has_book(const nlohmann::ordered_json& c) { return c["gap"] == false; }

// The map: nothing of it while the box is off; on, one column a refresh step
// with the whole book TWS sends (deeper than the ladder), book changed or not;
// off again, none, and nothing kept.
TEST_F(SessionTest, MapColumnsComeOnlyWhileOnAndHoldTheWholeBook) {
    Args args;
    args.ibkr_rows = 40;
    start(args);
    connect("AAPL", 10);
    auto applied = settle()["update_count"].get<std::uint64_t>();
    // Rows the book takes, and a ladder for them: the depth task has ticked since.
    const auto burst_and_settle = [&](std::uint64_t rows) {
        gateway->depth_burst(rows);
        applied = wait_update_count(applied + rows)["update_count"].get<std::uint64_t>();
    };
    burst_and_settle(5);
    EXPECT_TRUE(app.events(events::map_column).empty());
    EXPECT_FALSE(run(get_view_state_command(state)).map_enabled);

    run(set_map_enabled_command(app.handle, state, true));
    EXPECT_TRUE(run(get_view_state_command(state)).map_enabled);
    const auto columns = app.wait_events(events::map_column, 3);
    ASSERT_GE(columns.size(), 3u);
    // The book as it stands (no row moves): every level, venues and sides summed.
    std::map<double, std::int64_t> book_levels;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    run([&](SharedState s) -> asio::awaitable<void> {
        auto book = co_await s->book.lock();
        for (const bool bids : {true, false}) {
            for (const auto& level : L2Book::aggregate(bids ? book->bids() : book->asks(), 1000, bids)) {
                book_levels[level.price] += level.total_size;
            }
        }
        best_bid = book->best_bid();
        best_ask = book->best_ask();
    }(state));
    ASSERT_GT(book_levels.size(), 20u);  // more than the ladder's ten a side
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto& c = columns[i].payload;
        SCOPED_TRACE(columns[i].text);
        EXPECT_EQ(c["ms"], 100);
        EXPECT_EQ(c["step"], 0.01);
        EXPECT_EQ(c["gap"], false);
        EXPECT_EQ(c["halted"], false);
        EXPECT_EQ(c["bid"], *best_bid);
        EXPECT_EQ(c["ask"], *best_ask);
        EXPECT_EQ(map_levels(c), book_levels);
        EXPECT_TRUE(c["trades"].empty());
        EXPECT_TRUE(c["luld"].is_null());
        if (i > 0) {
            EXPECT_GT(c["t"].get<std::int64_t>(), columns[i - 1].payload["t"].get<std::int64_t>());
        }
    }
    // The history holds what was sent.
    const auto newest = columns.back().payload["t"].get<std::int64_t>();
    const auto history = run(map_history_command(state, newest + 100, 2000, 100));
    EXPECT_EQ(history.column_ms, 100);
    ASSERT_GE(history.columns.size(), columns.size());
    for (const auto& c : history.columns) {
        EXPECT_FALSE(c.gap);
        EXPECT_EQ(c.ms, 100);
        const std::map<double, std::int64_t> levels(c.levels.begin(), c.levels.end());
        EXPECT_EQ(levels, book_levels);
    }

    // Off: a column built before may still come ahead of the next ladder, none after it.
    run(set_map_enabled_command(app.handle, state, false));
    burst_and_settle(3);
    app.clear();
    burst_and_settle(3);
    EXPECT_TRUE(app.events(events::map_column).empty());
    EXPECT_TRUE(run(map_history_command(state, newest + 100, 2000, 100)).columns.empty());
}

// A column holds no book where the session has none to show: before the first
// row, from a reset (317) until rows come again, while TWS has lost IB, during a
// halt. A trade in such a column is not drawn on it.
TEST_F(SessionTest, MapColumnsWithoutABookAreGaps) {
    const auto check_gap = [](const nlohmann::ordered_json& c) {
        SCOPED_TRACE(c.dump());
        EXPECT_EQ(c["gap"], true);
        EXPECT_TRUE(c["levels"].empty());
        EXPECT_TRUE(c["trades"].empty());
        EXPECT_TRUE(c["bid"].is_null());
        EXPECT_TRUE(c["ask"].is_null());
    };
    {
        SCOPED_TRACE("no book yet: the depth stream is refused, trades come");
        sim::Script script;
        script.depth.errors.push_back({10089, "Requested market data requires additional subscription"});
        script.depth.reject = true;
        start({}, script);
        run(set_map_enabled_command(app.handle, state, true));
        connect("AAPL");
        app.wait_events(events::stream_status, 1);
        gateway->trade_burst(3);
        app.wait_events(events::trade_update, 3);
        const auto columns = app.wait_events(events::map_column, app.events(events::map_column).size() + 2);
        ASSERT_FALSE(columns.empty());
        for (const auto& c : columns) check_gap(c.payload);
        run(disconnect_inner(app.handle, state));
        gateway->stop();
        app.clear();
    }
    start();
    run(set_map_enabled_command(app.handle, state, true));
    connect("AAPL");
    settle();
    {
        SCOPED_TRACE("a reset, then the book again");
        const auto live = wait_column(app, 0, has_book);
        ASSERT_TRUE(live);
        const auto book_before = map_levels(app.events(events::map_column)[*live].payload);
        gateway->depth_reset();
        const auto gap = wait_column(app, *live + 1, is_gap);
        ASSERT_TRUE(gap);
        check_gap(app.events(events::map_column)[*gap].payload);
        // Nothing carried across it: the book as it came again.
        const auto again = wait_column(app, *gap + 1, has_book);
        ASSERT_TRUE(again);
        EXPECT_EQ(map_levels(app.events(events::map_column)[*again].payload), book_before);
    }
    {
        SCOPED_TRACE("TWS has lost IB: no book until it is back");
        const std::size_t before = app.events(events::map_column).size();
        gateway->send_connection_code(1100, "Connectivity between IB and Trader Workstation has been lost.");
        const auto lost = wait_column(app, before, is_gap);
        ASSERT_TRUE(lost);
        check_gap(app.events(events::map_column)[*lost].payload);
        gateway->send_connection_code(1102, "Connectivity between IB and Trader Workstation has been restored - data maintained.");
        ASSERT_TRUE(wait_column(app, *lost + 1, has_book));
    }
    {
        SCOPED_TRACE("a halt: no book, and marked");
        const std::size_t before = app.events(events::map_column).size();
        gateway->trade_halt_tick(true);
        const auto halted = wait_column(app, before, [](const nlohmann::ordered_json& c) { return c["halted"] == true; });
        ASSERT_TRUE(halted);
        check_gap(app.events(events::map_column)[*halted].payload);
    }
}

// Trades go into the column of their refresh step, classified as order flow
// does: at the best ask bought, at the best bid sold. A new symbol starts a new
// history, with the map still on.
TEST_F(SessionTest, MapTradesAreClassifiedAndANewSymbolStartsANewHistory) {
    start();
    run(set_map_enabled_command(app.handle, state, true));
    connect("AAPL");
    const auto ladder = settle();
    const double bid = ladder["best_bid"].get<double>();
    const double ask = ladder["best_ask"].get<double>();
    gateway->trade_burst(30);
    std::int64_t at_bid = 0;
    std::int64_t at_ask = 0;
    for (const auto& t : app.wait_events(events::trade_update, 30)) {
        const double price = t.payload["price"].get<double>();
        ASSERT_TRUE(price == bid || price == ask) << t.text;
        (price == bid ? at_bid : at_ask) += t.payload["size"].get<std::int64_t>();
    }
    // [bought, sold, unknown] summed over the columns, by price.
    std::map<double, std::array<std::int64_t, 3>> traded;
    ASSERT_TRUE(app.wait_for([&](const std::vector<RecordedEvent>& all) {
        traded.clear();
        std::int64_t total = 0;
        for (const auto& e : all) {
            if (e.name != events::map_column) continue;
            const auto& flat = e.payload["trades"];
            for (std::size_t i = 0; i + 3 < flat.size(); i += 4) {
                auto& sum = traded[flat[i].get<double>()];
                for (std::size_t k = 0; k < 3; ++k) {
                    sum[k] += flat[i + 1 + k].get<std::int64_t>();
                    total += flat[i + 1 + k].get<std::int64_t>();
                }
            }
        }
        return total == at_bid + at_ask;
    }));
    std::map<double, std::array<std::int64_t, 3>> expected;
    if (at_bid > 0) expected[bid] = {0, at_bid, 0};
    if (at_ask > 0) expected[ask] = {at_ask, 0, 0};
    EXPECT_EQ(traded, expected);

    connect("MSFT");
    EXPECT_TRUE(run(get_view_state_command(state)).map_enabled);
    ASSERT_TRUE(app.wait_for([&](const std::vector<RecordedEvent>& all) {
        const auto tail = after_last(all, events::session_starting);
        return std::any_of(tail.begin(), tail.end(),
                           [](const RecordedEvent& e) { return e.name == events::map_column && has_book(e.payload); });
    }));
    std::int64_t newest = 0;
    for (const auto& e : after_last(app.events(), events::session_starting)) {
        if (e.name == events::map_column) newest = e.payload["t"].get<std::int64_t>();
    }
    const auto history = run(map_history_command(state, newest + 100, 2000, 100));
    ASSERT_FALSE(history.columns.empty());
    for (const auto& c : history.columns) {
        EXPECT_TRUE(c.trades.empty());  // AAPL's trades went with its history
        for (const auto& [price, size] : c.levels) EXPECT_GT(price, 300.0) << "an AAPL price in MSFT's map";
    }
}

// The LULD band marks the map's columns while the feed gives one for the
// symbol, and goes when the feed is switched off.
TEST_F(SessionTest, MapColumnsCarryTheBandWhileTheFeedGivesOne) {
    Args args;
    const auto feed = band_feed(args);  // one band, on subscribe
    start(args);
    run(set_map_enabled_command(app.handle, state, true));
    connect("AAPL");
    const auto band = app.wait_events(events::luld_update, 1);
    ASSERT_EQ(band.size(), 1u);
    const std::size_t before = app.events(events::map_column).size();
    const auto marked = wait_column(app, before, [](const nlohmann::ordered_json& c) { return !c["luld"].is_null(); });
    ASSERT_TRUE(marked);
    const auto column = app.events(events::map_column)[*marked].payload;
    EXPECT_EQ(column["luld"], nlohmann::ordered_json::array({band[0].payload["limit_down"], band[0].payload["limit_up"]}));

    ASSERT_TRUE(run(set_luld_enabled_command(app.handle, state, false)));
    // One column may have been built before the feed stopped; every one after it is unmarked.
    const auto later = wait_column(app, app.events(events::map_column).size() + 1,
                                   [](const nlohmann::ordered_json&) { return true; });
    ASSERT_TRUE(later);
    EXPECT_TRUE(app.events(events::map_column)[*later].payload["luld"].is_null()) << "the band outlived the feed";
    feed->stop();
}

TEST_F(SessionTest, AutoConnectNormalisesAndLogsFailures) {
    start();
    start_auto_connect(app.handle, state, std::string("   "));  // returns without starting anything
    EXPECT_TRUE(app.events().empty());
    start_auto_connect(app.handle, state, std::string(" msft "));
    const auto status = app.wait_events(events::connection_status, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload["symbol"], "MSFT");

    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    Args args;
    args.port = probe.local_endpoint().port();
    probe.close();
    auto other = std::make_shared<AppState>(rt.executor(), args);
    FakeApp quiet;
    start_auto_connect(quiet.handle, other, std::string("abat"));
    EXPECT_TRUE(logs.wait_for("ERROR varnholt_gui: Auto-connect failed: IBKR connect failed: "));
    EXPECT_EQ(names(quiet.events()), (std::vector<std::string>{events::session_starting, events::session_error}));
}

// Switching symbols stops the old session completely before the new one
// starts: its subscriptions are cancelled on the wire and its connection is
// closed, so any number of switches keeps the configured client id and never
// runs into TWS's limit of three depth subscriptions (309).
TEST_F(SessionTest, SwitchingSymbolsFreesTheOldConnectionAtOnce) {
    start();
    const char* symbols[] = {"AAPL", "MSFT", "NVDA", "TSLA", "SPY", "AAPL"};
    std::size_t started = 0;
    for (const char* symbol : symbols) {
        connect(symbol);
        ++started;
        // The requests go out from the forwarding tasks; let them land before switching.
        ASSERT_TRUE(eventually([&] {
            return gateway->request_count(req_mkt_depth) == started &&
                   gateway->request_count(ibkr::msg::out::req_tick_by_tick) == started &&
                   gateway->request_count(ibkr::msg::out::req_mkt_data) == started;
        }));
    }
    const auto requests = gateway->requests();
    std::set<std::int64_t> connections;
    for (const auto& r : requests) {
        connections.insert(r.connection);
        if (r.client_id >= 0) {
            EXPECT_EQ(r.client_id, 1100) << "connection " << r.connection;
        }
    }
    EXPECT_EQ(connections.size(), std::size(symbols));
    // Every connection but the last cancelled its depth before it closed.
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_mkt_depth), std::size(symbols) - 1);
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_tick_by_tick), std::size(symbols) - 1);
    EXPECT_EQ(gateway->request_count(ibkr::msg::out::cancel_mkt_data), std::size(symbols) - 1);
    EXPECT_TRUE(eventually([&] { return gateway->open_connections() == 1u; }));
    for (const auto& e : app.events(events::stream_status)) {
        ADD_FAILURE() << "unexpected " << e.text;
    }
    ASSERT_TRUE(run(disconnect_command(app.handle, state)));
    EXPECT_TRUE(eventually([&] { return gateway->open_connections() == 0u; }));
}

// The page clears on session-starting; nothing of the old session may follow it.
TEST_F(SessionTest, NoEventOfTheOldSessionFollowsTheNewSessionsStart) {
    start({}, {}, 200);
    connect("AAPL");
    app.wait_events(events::trade_update, 20);
    connect("MSFT");
    const auto events = app.events();
    const auto fresh = after_last(events, events::session_starting);
    ASSERT_FALSE(fresh.empty());
    // The first event of the new session is its own status (or company line);
    // a trade or ladder before it would be the old symbol's.
    std::size_t first_status = fresh.size();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (fresh[i].name == events::connection_status) {
            first_status = i;
            break;
        }
    }
    ASSERT_LT(first_status, fresh.size());
    for (std::size_t i = 0; i < first_status; ++i) {
        EXPECT_EQ(fresh[i].name, events::company_info) << fresh[i].text;
    }
    EXPECT_EQ(fresh[first_status].payload["symbol"], "MSFT");
}

// A new symbol whose depth TWS refuses never shows the old symbol's book: the
// session ends with the reason in a trader's words.
TEST_F(SessionTest, RefusedDepthOnASymbolSwitchEndsTheSessionWithTheReason) {
    start();
    connect("AAPL");
    wait_update_count(1);
    auto script = gateway->script();
    script.depth.errors = {{354, "Requested market data is not subscribed."}};
    script.depth.reject = true;
    gateway->set_script(script);
    app.clear();
    connect("ABAT");
    const auto errors = app.wait_events(events::session_error, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].payload["message"].get<std::string>().find("354"), std::string::npos) << errors[0].text;
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().text, R"({"symbol":"ABAT"})");
    for (const auto& e : app.events(events::depth_update)) {
        EXPECT_EQ(e.payload["update_count"], 0) << "a book after the switch: " << e.text;
    }
    const auto depth_status = app.events(events::stream_status);
    ASSERT_FALSE(depth_status.empty());
    EXPECT_EQ(depth_status[0].payload["stream"], "depth");
    EXPECT_EQ(depth_status[0].payload["available"], false);
    EXPECT_EQ(depth_status[0].payload["code"], 354);
    EXPECT_EQ(app.events(events::connection_status).back().payload["connected"], false);
    EXPECT_FALSE(run(get_state_command(state)).connected);
}

// TWS stops accepting connections while a session runs; the trader enters
// another symbol. The old session is gone, and the page is told so. (New
// connections are closed during the handshake while the running one stays up,
// so the old session cannot end by itself before the switch.)
TEST_F(SessionTest, FailedStartWhileConnectedLeavesThePageDisconnected) {
    Args args;
    args.luld_enabled = true;  // the feed task runs (and retries: its address is closed)
    start(args);
    connect("AAPL");
    wait_update_count(1);
    auto script = gateway->script();
    script.close_during_handshake = true;
    gateway->set_script(script);
    app.clear();
    auto result = run(connect_command(app.handle, state, "MSFT", 15));
    ASSERT_FALSE(result);
    const auto events = app.events();
    ASSERT_EQ(names(events), (std::vector<std::string>{events::luld_connection_status, events::session_starting,
                                                        events::session_error}));
    EXPECT_EQ(events[0].text, R"({"connected":false})");
    EXPECT_EQ(events[2].payload["message"], result.error());
    EXPECT_FALSE(run(get_state_command(state)).connected);
}

// A page loaded while a symbol switch is under way must show neither the old
// session nor "Disconnected": get_state says a start is under way until it answers.
TEST_F(SessionTest, GetStateSaysAStartIsUnderWayUntilItAnswers) {
    start();
    connect("AAPL");
    wait_update_count(1);
    EXPECT_FALSE(run(get_state_command(state)).starting);
    auto script = gateway->script();
    script.hang_in_handshake = true;
    gateway->set_script(script);
    auto pending = asio::co_spawn(rt.executor(), connect_command(app.handle, state, "MSFT", 15), asio::use_future);
    app.wait_events(events::session_starting, 2);
    const StatePayload during = run(get_state_command(state));
    EXPECT_TRUE(during.starting);
    EXPECT_FALSE(during.connected);
    gateway->stop();  // the hung handshake ends with its connection
    EXPECT_FALSE(pending.get());
    ASSERT_EQ(app.events(events::session_error).size(), 1u);
    const StatePayload after = run(get_state_command(state));
    EXPECT_FALSE(after.starting);
    EXPECT_FALSE(after.connected);
}

TEST_F(SessionTest, ConnectivityNoticesBecomeTwsStatus) {
    start();
    connect("AAPL");
    wait_update_count(1);
    struct Step {
        std::int32_t code;
        const char* message;
        const char* expected;  // the tws-status it gives, or nullptr for none
    };
    const Step steps[] = {
        {2104, "Market data farm connection is OK:usfarm", nullptr},
        {2103, "Market data farm connection is broken:usfarm",
         R"({"state":"degraded","code":2103,"message":"Market data farm connection is broken:usfarm"})"},
        {1100, "Connectivity between IB and Trader Workstation has been lost.",
         R"({"state":"lost","code":1100,"message":"Connectivity between IB and Trader Workstation has been lost."})"},
        {1102, "Connectivity between IB and Trader Workstation has been restored - data maintained.",
         R"({"state":"degraded","code":2103,"message":"Market data farm connection is broken:usfarm"})"},
        {2104, "Market data farm connection is OK:usfarm", R"({"state":"ok","code":0,"message":""})"},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.code);
        gateway->send_connection_code(step.code, step.message);
        if (step.expected == nullptr) continue;
        const auto status = app.wait_events(events::tws_status, ++expected);
        ASSERT_EQ(status.size(), expected);
        EXPECT_EQ(status.back().text, step.expected);
    }
}

TEST_F(SessionTest, HaltTicksAreNoTradesButAHaltedState) {
    start();
    connect("AAPL");
    wait_update_count(1);
    gateway->trade_halt_tick(true);
    auto halted = app.wait_events(events::trading_status, 1);
    ASSERT_EQ(halted.size(), 1u);
    EXPECT_EQ(halted[0].text, R"({"symbol":"AAPL","halted":true,"kind":"halted"})");
    EXPECT_TRUE(run(get_view_state_command(state)).halted);
    gateway->trade_halt_tick(false);
    halted = app.wait_events(events::trading_status, 2);
    ASSERT_EQ(halted.size(), 2u);
    EXPECT_EQ(halted[1].text, R"({"symbol":"AAPL","halted":false,"kind":"none"})");
    EXPECT_FALSE(run(get_view_state_command(state)).halted);
    for (const auto& t : app.events(events::trade_update)) {
        EXPECT_NE(t.payload["price"], 0.0) << t.text;
    }
}

// The halt as both of TWS's lines tell it: market data's halted tick names the
// kind, tick-by-tick's halt marks a halt of unknown kind; a trade ends nothing,
// the tick's 0 or the marks' resume ends every halt; a new session starts with none.
TEST_F(SessionTest, HaltedTicksAndHaltMarksMakeOneHalt) {
    start();
    connect("AAPL");
    wait_update_count(1);
    ASSERT_TRUE(eventually([&] { return gateway->request_count(ibkr::msg::out::req_mkt_data) > 0; }));
    const auto trade_through = [&] {
        // A trade after the marks: once it is on the page, the marks before it were handled.
        const auto n = app.events(events::trade_update).size();
        gateway->trade_burst(1);
        ASSERT_EQ(app.wait_events(events::trade_update, n + 1).size(), n + 1);
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        const char* event;  // the trading-status sent, nullptr: none
        const char* kind;   // get_view_state's halt_kind after it
        const char* log;    // a line the change logs
    };
    const Step steps[] = {
        {"tick 1: halted", [&] { gateway->halted_tick(1); }, R"({"symbol":"AAPL","halted":true,"kind":"halted"})",
         "halted", "WARN varnholt_gui: Trading in AAPL halted"},
        {"a trade while halted ends nothing", trade_through, nullptr, "halted", nullptr},
        // -1 is checked by the next step: its event is the very next one.
        {"tick -1 says nothing", [&] { gateway->halted_tick(-1); }, nullptr, "halted", nullptr},
        {"tick 2: the LULD pause", [&] { gateway->halted_tick(2); },
         R"({"symbol":"AAPL","halted":true,"kind":"paused"})", "paused", "WARN varnholt_gui: Trading in AAPL paused (LULD)"},
        {"a halt mark in the pause changes nothing",
         [&] {
             gateway->trade_halt_tick(true);
             trade_through();
         },
         nullptr, "paused", nullptr},
        // The tick's 0 comes only for contracts in a TWS watchlist: the marks' resume is TWS's word too.
        {"its resume ends the pause", [&] { gateway->trade_halt_tick(false); },
         R"({"symbol":"AAPL","halted":false,"kind":"none"})", "none", "INFO varnholt_gui: Trading in AAPL resumed"},
        {"tick 0 after it: no change", [&] { gateway->halted_tick(0); }, nullptr, "none", nullptr},
        {"a halt mark alone: halted", [&] { gateway->trade_halt_tick(true); },
         R"({"symbol":"AAPL","halted":true,"kind":"halted"})", "halted", nullptr},
        {"a trade after the mark ends nothing", trade_through, nullptr, "halted", nullptr},
        {"tick 0 ends the mark's halt too", [&] { gateway->halted_tick(0); },
         R"({"symbol":"AAPL","halted":false,"kind":"none"})", "none", nullptr},
        {"tick 0 again: no change", [&] { gateway->halted_tick(0); }, nullptr, "none", nullptr},
        {"paused again", [&] { gateway->halted_tick(2); }, R"({"symbol":"AAPL","halted":true,"kind":"paused"})",
         "paused", nullptr},
    };
    std::size_t sent = app.events(events::trading_status).size();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        if (step.event != nullptr) {
            const auto status = app.wait_events(events::trading_status, ++sent);
            ASSERT_EQ(status.size(), sent);
            EXPECT_EQ(status.back().text, step.event);
        } else {
            EXPECT_EQ(app.events(events::trading_status).size(), sent);
        }
        const auto view = run(get_view_state_command(state));
        EXPECT_EQ(view.halt_kind, step.kind);
        EXPECT_EQ(view.halted, std::string(step.kind) != "none");
        if (step.log != nullptr) {
            EXPECT_TRUE(logs.contains(step.log)) << step.log;
        }
    }
    const auto count_lines = [&](const std::string& text) {
        const auto all = logs.lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    EXPECT_EQ(count_lines("Trading in AAPL paused (LULD)"), 2);
    const auto resumed = count_lines("Trading in AAPL resumed");

    // A new session starts with none, silently: the page clears with session-starting.
    connect("MSFT");
    const auto view = run(get_view_state_command(state));
    EXPECT_FALSE(view.halted);
    EXPECT_EQ(view.halt_kind, "none");
    EXPECT_EQ(app.events(events::trading_status).size(), sent);
    EXPECT_EQ(count_lines("Trading in AAPL resumed"), resumed);
}

// Alerts of the running session, fed by the real trade, LULD and connection
// paths; the desktop's side is a recording sink.
class SessionAlertsTest : public SessionTest {
protected:
    void start_with_sink(Args args = {}) {
        start(std::move(args));
        state->alerts.set_sink(sink);
    }

    // Waits for the trade at `price` to reach the page, so the alerts of the
    // trades before it have been handed out.
    void trade(double price, std::int64_t size = 100) {
        const std::size_t before = app.events(events::trade_update).size();
        gateway->trade_print(price, size);
        app.wait_for([&](const std::vector<RecordedEvent>& all) {
            std::size_t n = 0;
            for (const auto& e : all) {
                if (e.name == events::trade_update && ++n > before && e.payload["price"] == price) return true;
            }
            return false;
        });
    }

    Result<AlertLevelsPayload> toggle(double price) {
        return run(toggle_price_alert_command(app.handle, state, price));
    }

    static std::vector<RecordedEvent> alerts_in(const std::vector<RecordedEvent>& all, const std::string& kind) {
        std::vector<RecordedEvent> out;
        for (const auto& e : all) {
            if (e.name == events::alert && e.payload["kind"] == kind) out.push_back(e);
        }
        return out;
    }

    std::vector<RecordedEvent> alerts_of(const std::string& kind) const { return alerts_in(app.events(), kind); }

    std::vector<RecordedEvent> wait_alerts(const std::string& kind, std::size_t count) const {
        app.wait_for([&](const std::vector<RecordedEvent>& all) { return alerts_in(all, kind).size() >= count; });
        return alerts_of(kind);
    }

    std::shared_ptr<testing::FakeAlertSink> sink = std::make_shared<testing::FakeAlertSink>();
};

TEST_F(SessionAlertsTest, APriceLevelFiresOnceOnATradeThroughItWithTheSoundBoxsWish) {
    start_with_sink();
    const auto without_symbol = toggle(100.05);
    EXPECT_FALSE(without_symbol) << "no running symbol";
    connect("AAPL");
    wait_update_count(1);
    trade(100.00);
    for (const double bad : {0.0, -1.0}) {
        const auto refused = toggle(bad);
        EXPECT_FALSE(refused) << bad;
    }
    ASSERT_TRUE(toggle(100.05));
    ASSERT_TRUE(toggle(99.90));
    ASSERT_TRUE(toggle(100.20));
    auto levels = toggle(100.20);  // a second time takes it away
    ASSERT_TRUE(levels);
    EXPECT_EQ(levels->levels, (std::vector<double>{99.90, 100.05}));
    EXPECT_EQ(app.events(events::alert_levels).back().text, R"({"symbol":"AAPL","levels":[99.9,100.05]})");

    trade(100.02);
    trade(100.04);
    EXPECT_TRUE(app.events(events::alert).empty()) << "short of the level";
    trade(100.10);
    const auto fired = wait_alerts("level", 1);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].payload["symbol"], "AAPL");
    EXPECT_EQ(fired[0].payload["title"], "AAPL: price level");
    EXPECT_TRUE(fired[0].payload["body"].get<std::string>().starts_with("Level 100.05 reached: 100.1 x 100 at "))
        << fired[0].text;
    EXPECT_TRUE(fired[0].payload["time"].is_number_integer());
    EXPECT_EQ(app.events(events::alert_levels).back().text, R"({"symbol":"AAPL","levels":[99.9]})");

    // Sound off: the next alert still shows, silently. Within the second it waits for the second's end.
    set_sound_enabled_command(state, false);
    trade(99.80);
    ASSERT_EQ(wait_alerts("level", 2).size(), 2u);
    const auto shown = sink->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].sound, alerts::Sound::notice);
    EXPECT_EQ(shown[1].sound, std::nullopt);
    EXPECT_EQ(shown[1].alert.body.substr(0, 21), "Level 99.9 reached: 9");

    const auto view = run(get_view_state_command(state));
    EXPECT_FALSE(view.sound_enabled);
    EXPECT_TRUE(view.alert_levels.empty());
    ASSERT_EQ(view.alerts.size(), 2u);
    EXPECT_EQ(view.alerts[0], shown[1].alert) << "newest first";

    // A new symbol clears the levels; the same symbol again keeps them.
    ASSERT_TRUE(toggle(120.0));
    connect("AAPL");
    EXPECT_EQ(run(get_view_state_command(state)).alert_levels, std::vector<double>{120.0});
    connect("MSFT");
    EXPECT_EQ(app.events(events::alert_levels).back().text, R"({"symbol":"MSFT","levels":[]})");
    EXPECT_TRUE(run(get_view_state_command(state)).alert_levels.empty());
}

TEST_F(SessionAlertsTest, BigPrintsAlertAndABurstIsSummed) {
    Args args;
    args.alert_print = 10'000;
    start_with_sink(args);
    connect("AAPL");
    wait_update_count(1);
    trade(100.00, 9'999);
    for (int i = 0; i < 5; ++i) trade(100.01, 12'000);
    // However the five fall into seconds, every one is told: alone or in a sum.
    std::size_t told = 0;
    app.wait_for([&](const std::vector<RecordedEvent>& all) {
        told = 0;
        for (const auto& e : alerts_in(all, "print")) {
            const auto body = e.payload["body"].get<std::string>();
            told += body.find(" prints of 10,000+ shares; the last: ") != std::string::npos
                        ? std::stoul(body.substr(0, body.find(' ')))
                        : 1;
        }
        return told >= 5;
    });
    EXPECT_EQ(told, 5u);
    const auto prints = alerts_of("print");
    ASSERT_FALSE(prints.empty());
    EXPECT_TRUE(prints[0].payload["body"].get<std::string>().starts_with("12,000 shares at 100.01, ")) << prints[0].text;
    EXPECT_LT(prints.size(), 5u) << "a burst within a second is summed";
    for (const auto& shown : sink->shown()) EXPECT_EQ(shown.sound, alerts::Sound::notice);
}

TEST_F(SessionAlertsTest, ConnectionLostAmberAndRestoredAlertWithTheWarningSound) {
    start_with_sink();
    connect("AAPL");
    wait_update_count(1);
    gateway->send_connection_code(2103, "Market data farm connection is broken:usfarm");
    gateway->send_connection_code(2104, "Market data farm connection is OK:usfarm");
    ASSERT_EQ(wait_alerts("connection", 2).size(), 2u);
    gateway->drop_connections();
    ASSERT_EQ(wait_alerts("connection", 3).size(), 3u);
    app.wait_events(events::session_error, 1);
    connect("AAPL");
    const auto alerts = wait_alerts("connection", 4);
    std::vector<std::string> bodies;
    for (const auto& a : alerts) {
        const auto body = a.payload["body"].get<std::string>();
        bodies.push_back(body.substr(0, body.rfind(" (")));  // without the time
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"TWS: Market data farm connection is broken:usfarm",
                                                "TWS: Market data farm connection is OK:usfarm",
                                                "Connection to TWS lost: TWS closed the connection",
                                                "Connection to TWS restored"}));
    std::vector<std::optional<alerts::Sound>> sounds;
    for (const auto& shown : sink->shown()) sounds.push_back(shown.sound);
    EXPECT_EQ(sounds, (std::vector<std::optional<alerts::Sound>>{alerts::Sound::warning, alerts::Sound::notice,
                                                                 alerts::Sound::warning, alerts::Sound::notice}));
}

TEST_F(SessionAlertsTest, AHaltOrLuldPauseAlertsAtItsStartChangeAndEnd) {
    start_with_sink();
    connect("AAPL");
    wait_update_count(1);
    gateway->trade_halt_tick(true);
    ASSERT_EQ(wait_alerts("halt", 1).size(), 1u);
    gateway->halted_tick(2);
    ASSERT_EQ(wait_alerts("halt", 2).size(), 2u);
    gateway->halted_tick(0);
    const auto halts = wait_alerts("halt", 3);
    std::vector<std::string> bodies;
    for (const auto& a : halts) {
        EXPECT_EQ(a.payload["title"], "AAPL: halt");
        const auto body = a.payload["body"].get<std::string>();
        bodies.push_back(body.substr(0, body.rfind(" at ")));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"HALTED", "PAUSED (LULD)", "Trading resumed"}));
    std::vector<std::optional<alerts::Sound>> sounds;
    for (const auto& shown : sink->shown()) sounds.push_back(shown.sound);
    EXPECT_EQ(sounds, (std::vector<std::optional<alerts::Sound>>{alerts::Sound::warning, alerts::Sound::warning,
                                                                 alerts::Sound::notice}));
}

TEST_F(SessionAlertsTest, TheLastTradeNearALuldLimitAlertsOncePerApproach) {
    Args args;
    const auto feed = band_feed(args);
    args.alert_luld = 0.5;
    start_with_sink(args);
    connect("AAPL");
    app.wait_events(events::luld_update, 1);
    feed->send_band("AAPL", 110.0, 90.0, std::nullopt);
    app.wait_for([](const std::vector<RecordedEvent>& all) {
        return !all.empty() && std::any_of(all.begin(), all.end(), [](const RecordedEvent& e) {
                   return e.name == events::luld_update && e.payload["limit_up"] == 110.0;
               });
    });
    trade(100.00);
    trade(109.50);  // 0.50 from 110: within 0.5%
    trade(109.60);  // still near: no second alert
    trade(109.00);  // out beyond 0.825: armed again
    trade(109.70);
    const auto near = wait_alerts("luld", 2);
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[0].payload["title"], "AAPL: LULD");
    EXPECT_TRUE(near[0].payload["body"].get<std::string>().starts_with("109.5 within 0.5% of limit up 110 at "))
        << near[0].text;
    feed->stop();
}

TEST(NormaliseSymbol, TrimsAndUpperCasesUnicode) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  aapl ", "AAPL"}, {"\t\n brk.b\r", "BRK.B"}, {"\u3000abat\u00a0", "ABAT"},
        {"stra\u00dfe", "STRASSE"}, {"", ""}, {" \u2003 ", ""}, {"\u0085x\u0085", "X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_symbol(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace varnholt::gui

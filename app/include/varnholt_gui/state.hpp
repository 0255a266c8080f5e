#pragma once
// The one shared state object. Every field but `config` (never changed) and
// `refresh_requested` (atomic) has its own asynchronous lock; routines take one
// at a time, except get_state, which takes seven in a fixed order.
#include "varnholt_gui/recording.hpp"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "varnholt/async/mutex.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/async/watch.hpp"
#include "varnholt/book.hpp"
#include "varnholt/ibkr/client.hpp"
#include "varnholt/flow.hpp"
#include "varnholt/metrics.hpp"
#include "varnholt_gui/config.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/session_alerts.hpp"
#include "varnholt_gui/halt_state.hpp"
#include "varnholt_gui/session_map.hpp"

namespace varnholt::gui {

template <class T>
using Locked = async::AsyncMutex<T>;

struct AppState {
    AppState(const boost::asio::any_io_executor& ex, Args args, std::string command_line_notice = {});

    boost::asio::any_io_executor executor;
    const Args config;
    // Why the command line was ignored (empty: it was not); the page shows it
    // until the first session start.
    const std::string command_line_notice;
    Locked<L2Book> book;
    Locked<MetricsTracker> metrics;
    // Traded volume per price while Flow is on: the trades task adds, the depth task reads.
    Locked<flow::TradeFlow> trade_flow;
    Locked<bool> connected;
    Locked<std::optional<std::string>> symbol;
    Locked<std::optional<CompanyInfoPayload>> company_info;
    Locked<std::int32_t> ibkr_rows;
    Locked<std::size_t> depth;
    Locked<std::optional<async::WatchSender<bool>>> shutdown_tx;
    Locked<std::optional<async::TaskHandle>> depth_task;
    Locked<std::optional<async::TaskHandle>> trades_task;
    Locked<std::optional<async::TaskHandle>> rtvolume_task;
    // Connectivity notices of the session's TWS connection, carried to the page.
    Locked<std::optional<async::TaskHandle>> notice_task;
    // The session's TWS connection: stopping a session closes it at once, so its
    // client id and market-data lines are free for the next one.
    Locked<std::shared_ptr<ibkr::Client>> client;
    Locked<double> total_volume;
    Locked<double> vwap;
    Locked<std::monostate> connect_lock;
    Locked<bool> stats_visible;
    Locked<bool> always_on_top;
    Locked<bool> luld_enabled;
    Locked<std::optional<async::WatchSender<bool>>> luld_shutdown_tx;
    Locked<std::optional<async::TaskHandle>> luld_task;
    std::atomic<bool> refresh_requested{false};
    // From a start's beginning (the old session still closing) to its first answer.
    std::atomic<bool> session_starting{false};
    // Identifies the running session (0: none), so a session that ended by itself
    // is cleaned up only while no newer session has started.
    std::atomic<std::uint64_t> session_id{0};
    // Trading halted, and how; none at every session start (apply_halt only).
    HaltState halt;
    // TWS has lost its own connection to IB (1100, until 1101/1102): the book
    // may be stale, so the map's columns hold none meanwhile.
    std::atomic<bool> tws_link_lost{false};
    std::atomic<bool> luld_connected{false};
    // The Flow box, for the run: only while it is on do the trades and depth
    // tasks compute order flow and send flow-update.
    std::atomic<bool> flow_enabled{false};
    // The Map box, for the run, and the map's history of the running session.
    SessionMap map;
    // Alerts of the running session, and the Sound box.
    SessionAlerts alerts;
    // The recording (none running until --record or the toolbar starts one).
    const std::shared_ptr<SessionRecording> recording;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace varnholt::gui

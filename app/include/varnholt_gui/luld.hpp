#pragma once
#include <functional>
#include <string_view>
// The LULD band feed: one background task that keeps a WebSocket connection to
// the band service, subscribes to one symbol, forwards every band to the page
// and reports the state of its connection. It reconnects after any failure
// until its stop signal is raised (value true, or the sender dropped).
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/watch.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

struct LuldTiming {
    // Between a failed or ended connection and the next attempt. Only tests change it.
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
    // Limit on the TLS and WebSocket opening handshakes (and the closing one),
    // so a peer that accepts TCP and then stays silent cannot stall the feed.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
};

// Starts a new feed task for `symbol` with the URL from the configuration and
// returns as soon as it runs. A task still registered in `state` is not
// cancelled: its stop signal is closed and its handle let go.
boost::asio::awaitable<void> start_luld_task(AppHandle app, SharedState state, std::string symbol);

// Raises the running task's stop signal, cancels it and waits until it has
// ended. Emits nothing; returns at once when no task runs. True when a task ran.
boost::asio::awaitable<bool> stop_luld_task(SharedState state);

// Sees every text message the feed sends, as received, on the feed task (a recorder).
using LuldMessageTap = std::function<void(std::string_view text)>;

// The task itself. Ends only through its stop signal or cancellation.
boost::asio::awaitable<void> luld_background(AppHandle app, std::string url, std::string symbol,
                                             async::WatchReceiver<bool> stop, LuldTiming timing = {},
                                             LuldMessageTap on_message = {});

}  // namespace varnholt::gui

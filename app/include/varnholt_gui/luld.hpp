#pragma once
// The LULD band feed as the page sees it: one background task that runs the
// feed client (varnholt/luld/feed.hpp) for one symbol and turns what it hears
// into luld-update and luld-connection-status events.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/watch.hpp"
#include "varnholt/luld/feed.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// Starts a new feed task for `symbol` with the URL from the configuration and
// returns as soon as it runs. A task still registered in `state` is not
// cancelled: its stop signal is closed and its handle let go.
boost::asio::awaitable<void> start_luld_task(AppHandle app, SharedState state, std::string symbol);

// Raises the running task's stop signal, cancels it and waits until it has
// ended. Emits nothing; returns at once when no task runs. True when a task ran.
boost::asio::awaitable<bool> stop_luld_task(SharedState state);

// The feed is off: the page's band and LULD dot go (luld-connection-status false).
void emit_luld_disconnected(const AppHandle& app);

// Sees every text message the feed sends, as received, on the feed task (a recorder).
using LuldMessageTap = std::function<void(std::string_view text)>;

// Sees every band the page is sent, and none when the feed's connection ends
// (the band the page shows goes with it), on the feed task (the map's columns).
using LuldBandTap = std::function<void(const std::optional<luld::Band>& band)>;

// The task itself. Ends only through its stop signal or cancellation.
boost::asio::awaitable<void> luld_background(AppHandle app, std::string url, std::string symbol,
                                             async::WatchReceiver<bool> stop, luld::FeedTiming timing = {},
                                             LuldMessageTap on_message = {}, LuldBandTap on_band = {});

}  // namespace varnholt::gui

#pragma once
// The market session: the broker streams of one symbol carried into the shared
// state and out to the page as events. All of it runs on the async runtime.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/async/watch.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

inline constexpr std::size_t min_display_depth = 10;

// Trims Unicode white space at both ends and upper-cases with the full Unicode mapping.
std::string normalise_symbol(std::string_view text);

// Starts a session for an upper-case, non-empty symbol, stopping any running
// one first; "IBKR connect failed: {}" when TWS cannot be reached.
boost::asio::awaitable<Result<void>> connect_inner(AppHandle app, SharedState state, std::string symbol);
// Stops the running session (if any) and the LULD task, and closes the session's
// TWS connection; never fails. Emits only luld-connection-status false when a
// feed task was running.
boost::asio::awaitable<void> disconnect_inner(AppHandle app, SharedState state);

// The window is closing: stops the session (under connect_lock, after a start
// in progress), closes its TWS connection, and stops the LULD task.
boost::asio::awaitable<void> shut_down(AppHandle app, SharedState state);

// Called once by the setup hook (GTK thread): when a symbol was given on the
// command line, starts the session for it as its own task and returns at once.
void start_auto_connect(AppHandle app, SharedState state, std::optional<std::string> symbol);

// The session's tasks. Each ends on its stop signal, on the end of its channel,
// or on a failure, which is logged and shown on the page.
boost::asio::awaitable<void> ibkr_background(AppHandle app, SharedState state,
                                             async::Receiver<ibkr::DepthMessage> depth,
                                             async::WatchReceiver<bool> stop);
boost::asio::awaitable<void> ibkr_trades_background(AppHandle app, SharedState state, std::string symbol,
                                                    async::Receiver<ibkr::TradeMessage> trades,
                                                    async::WatchReceiver<bool> stop);
boost::asio::awaitable<void> ibkr_rtvolume_background(AppHandle app, SharedState state,
                                                      async::Receiver<ibkr::VolumeMessage> volume,
                                                      async::WatchReceiver<bool> stop);
// Carries the connection's connectivity notices to the page as tws-status.
boost::asio::awaitable<void> ibkr_notice_background(AppHandle app, async::Receiver<ibkr::Notice> notices,
                                                    async::WatchReceiver<bool> stop);

}  // namespace varnholt::gui

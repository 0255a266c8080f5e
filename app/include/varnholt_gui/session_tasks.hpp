#pragma once
// The tasks of one market session, started by connect_inner, one per broker
// stream. Each ends on its stop signal, on the end of its channel, or on a
// failure, which is logged and shown on the page.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/async/watch.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// Applies the depth rows to the book and sends the ladder on a 100 ms grid,
// and while the Map box is on the map's column of each step.
// When the stream ends, session `session` ends with the reason.
boost::asio::awaitable<void> depth_task(AppHandle app, SharedState state, std::uint64_t session,
                                        async::Receiver<ibkr::DepthMessage> depth, async::WatchReceiver<bool> stop);

// Sends the trades as they come, with halts and the stream's state in order
// between them; while Flow is on, counts them into the order flow first, and
// while the Map box is on, into the map's next column.
boost::asio::awaitable<void> trades_task(AppHandle app, SharedState state, std::string symbol,
                                         async::Receiver<ibkr::TradeMessage> trades, async::WatchReceiver<bool> stop);

// Keeps the newest total volume and VWAP for the next ladder, and passes the
// halted tick of the market data on to the session's halt.
boost::asio::awaitable<void> rtvolume_task(AppHandle app, SharedState state, std::string symbol,
                                           async::Receiver<ibkr::VolumeMessage> volume,
                                           async::WatchReceiver<bool> stop);

// Carries the connection's connectivity notices to the page as tws-status, and
// keeps whether TWS has lost IB (tws_link_lost).
boost::asio::awaitable<void> notice_task(AppHandle app, SharedState state, async::Receiver<ibkr::Notice> notices,
                                         async::WatchReceiver<bool> stop);

}  // namespace varnholt::gui

#pragma once
// The LULD band feed client: one WebSocket connection (ws or wss) to the band
// service, subscribed to one symbol. It answers the service's pings, hands on
// the bands of that symbol and says when it is connected; after any failure it
// connects again, until its stop signal is raised (value true, or the sender dropped).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "varnholt/async/watch.hpp"
#include "varnholt/luld/message.hpp"

namespace varnholt::luld {

struct FeedTiming {
    // Between a failed or ended connection and the next attempt. Only tests change it.
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
    // Limit on the TLS and WebSocket opening handshakes (and the closing one),
    // so a peer that accepts TCP and then stays silent cannot stall the feed.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
};

// What the feed tells its user, on the feed's own strand. None of them may throw.
struct FeedHandlers {
    // A band for the subscribed symbol with two positive limits, limit_down below
    // limit_up; any other band is dropped with one WARN per kind in a run.
    std::function<void(const Band&)> band;
    // True once the subscription is sent; false when such a connection ends.
    std::function<void(bool connected)> connection;
    // Optional: every text message as received, before it is handled (a recorder).
    std::function<void(std::string_view text)> message;
};

// Ends only through its stop signal or cancellation; stopping while connecting
// ends it without a call or a log line. Logs to `log`, which must outlive it.
boost::asio::awaitable<void> run_feed(std::string url, std::string symbol, async::WatchReceiver<bool> stop,
                                      FeedHandlers handlers, spdlog::logger& log, FeedTiming timing = {});

}  // namespace varnholt::luld

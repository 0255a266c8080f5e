#pragma once
// The feed address, split into what the WebSocket client needs.
#include <string>
#include <string_view>

#include "varnholt/result.hpp"

namespace varnholt::luld {

struct FeedUrl {
    bool tls = false;     // "wss"
    std::string host;     // without IPv6 brackets, for the resolver, SNI and the certificate check
    std::string port;     // explicit or the scheme's default
    std::string host_header;  // Host of the opening handshake: host[:port] as written
    std::string target;   // path and query; "/" when the URL has none
};

// Accepts ws:// and wss:// URLs with a host; anything else is an error text.
Result<FeedUrl> parse_feed_url(std::string_view text);

}  // namespace varnholt::luld

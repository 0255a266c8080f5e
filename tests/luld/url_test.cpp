// The feed address split into what the WebSocket client needs, and the
// addresses it refuses with the text the connect-failed log line carries.
#include <gtest/gtest.h>

#include <string>

#include "varnholt/luld/url.hpp"

namespace varnholt::luld {
namespace {

// The expected url lists tls, host, port, host_header and target in that order; the name labels a
// failure.
struct Accepted {
    const char* name;
    const char* text;
    FeedUrl url;
};

TEST(FeedUrlParse, SplitsWhatTheClientNeeds) {
    const Accepted cases[] = {
        {"the default", "ws://127.0.0.1:30402/api/ws/luld", {false, "127.0.0.1", "30402", "127.0.0.1:30402", "/api/ws/luld"}},
        {"wss takes port 443", "wss://feed.example.com/api/ws/luld",
         {true, "feed.example.com", "443", "feed.example.com", "/api/ws/luld"}},
        {"ws takes port 80, an empty path is /", "ws://feed.example.com", {false, "feed.example.com", "80", "feed.example.com", "/"}},
        {"the scheme in any case", "WSS://feed.example.com:8443/x", {true, "feed.example.com", "8443", "feed.example.com:8443", "/x"}},
        {"the query stays, encoded as written", "ws://h:1/api/ws/luld?key=a%20b&x=1",
         {false, "h", "1", "h:1", "/api/ws/luld?key=a%20b&x=1"}},
        {"IPv6 without brackets for the resolver, with them in Host", "ws://[::1]:30402/api/ws/luld",
         {false, "::1", "30402", "[::1]:30402", "/api/ws/luld"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_feed_url(c.text);
        // Has to be an ASSERT, because the lines below dereference the result. The error text is
        // read just on failure, when there is one.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
        EXPECT_EQ(parsed->tls, c.url.tls) << c.name;
        EXPECT_EQ(parsed->host, c.url.host) << c.name;
        EXPECT_EQ(parsed->port, c.url.port) << c.name;
        EXPECT_EQ(parsed->host_header, c.url.host_header) << c.name;
        EXPECT_EQ(parsed->target, c.url.target) << c.name;
    }
}

TEST(FeedUrlParse, RefusesWhatItCannotConnectTo) {
    struct Refused {
        const char* text;
        std::string error;
    };
    // Each row pins the full message. The credentials message does not repeat the user name or
    // password, so they stay out of the log. An empty port after the colon is refused, not
    // replaced by the default, and so are 0 and 70000, which lies above the highest port, 65535.
    const Refused cases[] = {
        {"not a url", "invalid URL (expected ws://host[:port]/path or wss://...)"},
        {"", "invalid URL (expected ws://host[:port]/path or wss://...)"},
        {"http://127.0.0.1:30402/api/ws/luld", "unsupported URL scheme \"http\" (expected ws or wss)"},
        {"ws://user:secret@127.0.0.1/api/ws/luld", "credentials in the URL are not supported"},
        {"ws://127.0.0.1/api/ws/luld#top", "a fragment is not allowed in a WebSocket URL"},
        {"ws:///api/ws/luld", "URL has no host"},
        {"ws://127.0.0.1:0/api/ws/luld", "invalid port in URL"},
        {"ws://127.0.0.1:/api/ws/luld", "invalid port in URL"},
        {"ws://127.0.0.1:70000/api/ws/luld", "invalid port in URL"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_feed_url(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace varnholt::luld

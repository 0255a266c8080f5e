/*
 * Turns the text of a WebSocket URL into what a connection needs: the TLS choice, host, port, Host
 * header and request target. The checks run in order and the first to fail returns its error, so a
 * result comes back only when they have all passed.
 */
#include "varnholt/luld/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL has no library in this distribution; this translation unit compiles it once.
#include <boost/url/src.hpp>

namespace varnholt::luld {

Result<FeedUrl> parse_feed_url(std::string_view text) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return make_error("invalid URL (expected ws://host[:port]/path or wss://...)");
    }
    const boost::urls::url_view& url = *parsed;
    FeedUrl out;
    // scheme_id() compares without regard to case, as URL schemes are.
    if (url.scheme_id() == boost::urls::scheme::ws) {
        out.tls = false;
    } else if (url.scheme_id() == boost::urls::scheme::wss) {
        out.tls = true;
    } else {
        return make_error("unsupported URL scheme \"" + std::string(url.scheme()) + "\" (expected ws or wss)");
    }
    if (url.has_userinfo()) {
        return make_error("credentials in the URL are not supported");
    }
    if (url.has_fragment()) {
        return make_error("a fragment is not allowed in a WebSocket URL");
    }
    switch (url.host_type()) {
        case boost::urls::host_type::name:
        case boost::urls::host_type::ipv4:
            out.host = url.host();
            break;
        case boost::urls::host_type::ipv6:
            // host() would keep the brackets of an IPv6 literal; host_address() drops them, so
            // [::1] becomes ::1.
            out.host = url.host_address();
            break;
        default:
            return make_error("URL has no usable host");
    }
    if (out.host.empty()) {
        return make_error("URL has no host");
    }
    if (url.has_port()) {
        // "host:" has a port that is empty, and port_number() gives 0 for a number beyond 65535,
        // so both end here.
        if (url.port().empty() || url.port_number() == 0) {
            return make_error("invalid port in URL");
        }
        out.port = std::to_string(url.port_number());
    } else {
        out.port = out.tls ? "443" : "80";
    }
    // Keeps IPv6 brackets, and a port only if the URL wrote one.
    out.host_header = std::string(url.encoded_host_and_port());
    const std::string path(url.encoded_path());
    out.target = path.empty() ? "/" : path;
    if (url.has_query()) {
        out.target += "?";
        out.target += url.encoded_query();
    }
    return out;
}

}  // namespace varnholt::luld

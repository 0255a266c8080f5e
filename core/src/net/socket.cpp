/*
 * Opens TCP connections by trying each resolved address in turn until one accepts, on sockets
 * created with close-on-exec and keepalive probing.
 */
#include "varnholt/net/socket.hpp"

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnholt::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

error_code open_socket(tcp::socket& socket, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return error_code(errno, asio::error::get_system_category());
    error_code ec;
    socket.assign(protocol, fd, ec);
    // Until assign succeeds the descriptor belongs to this function, so it is closed by hand;
    // afterwards the asio socket owns it.
    if (ec) {
        ::close(fd);
        return ec;
    }
    socket.set_option(tcp::socket::keep_alive(true), ec);
    // With a peer that vanished, an idle connection is given up after about 10 + 3 * 5 = 25
    // seconds.
    const int idle = 10, interval = 5, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return {};
}

asio::awaitable<error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
    // The result when the endpoint list is empty.
    error_code ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        error_code ignored;
        // assign() refuses a socket that is already open, so the one from the failed attempt goes
        // first.
        socket.close(ignored);
        ec = open_socket(socket, entry.endpoint().protocol());
        if (ec) continue;
        std::tie(ec) = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return ec;
    }
    error_code ignored;
    socket.close(ignored);
    co_return ec;
}

}  // namespace varnholt::net

// Outgoing connections are close-on-exec with keep-alive, on every endpoint tried.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include "varnholt/net/socket.hpp"

namespace varnholt::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The listener never calls accept; the kernel completes the connection from the listen backlog,
// which is enough for connect to succeed.
TEST(NetConnect, SocketsAreCloseOnExecWithKeepAliveAndLaterEndpointsAreTried) {
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Bound only to learn a free port number. Once the acceptor is closed, connecting to that port
    // is refused.
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto refused = closed.local_endpoint();
    closed.close();
    // A refused endpoint first: the second attempt needs a fresh close-on-exec socket too.
    auto endpoints = tcp::resolver::results_type::create(refused, "h", "p");
    std::vector<tcp::endpoint> list{refused, listener.local_endpoint()};
    endpoints = tcp::resolver::results_type::create(list.begin(), list.end(), "h", "p");

    tcp::socket socket(io);
    auto done = asio::co_spawn(io, connect(socket, endpoints), asio::use_future);
    // The coroutine makes no progress until run() drives it. run() returns when no work is left,
    // so the future is ready and get() does not block.
    io.run();
    // connect hands back an error code, which is false on success.
    ASSERT_FALSE(done.get());
    ASSERT_TRUE(socket.is_open());
    EXPECT_EQ(socket.remote_endpoint(), listener.local_endpoint());
    EXPECT_NE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    tcp::socket::keep_alive keep_alive;
    socket.get_option(keep_alive);
    EXPECT_TRUE(keep_alive.value());
}

// With one refusing endpoint the failure comes back as the result, not as an exception, and the
// socket opened for the attempt must not stay open.
TEST(NetConnect, NoEndpointThatAnswersGivesTheLastErrorAndAClosedSocket) {
    asio::io_context io;
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto refused = closed.local_endpoint();
    closed.close();
    auto endpoints = tcp::resolver::results_type::create(refused, "h", "p");
    tcp::socket socket(io);
    auto done = asio::co_spawn(io, connect(socket, endpoints), asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), asio::error::connection_refused);
    EXPECT_FALSE(socket.is_open());
}

}  // namespace
}  // namespace varnholt::net

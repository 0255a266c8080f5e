#pragma once
// Outgoing TCP connections that no child process inherits. Asio opens sockets
// without SOCK_CLOEXEC, so the web view's helper processes, started by fork and
// exec at any time, would keep a copy of a TWS or feed socket open (and TWS
// would keep our client id) after we closed ours.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace varnholt::net {

// Opens `socket` for `protocol` close-on-exec from the start, with TCP
// keep-alive probing after 10 s idle (the kernel's default waits two hours).
boost::system::error_code open_socket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);

// Tries the endpoints in turn, each with a socket from open_socket; the error of
// the last attempt when none connects (the socket is then closed).
boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket,
                                                          const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace varnholt::net

#pragma once
// A wake-up signal between coroutines on any threads: ring() never blocks and
// coalesces, wait() suspends until the next ring (or one that came before and
// was not yet consumed). Waiting is cancellable and loses nothing: state always
// lives elsewhere under a mutex, the bell only says "look again".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace varnholt::async {

class Bell {
public:
    explicit Bell(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}

    void ring() noexcept { channel_.try_send(boost::system::error_code{}); }

    // Throws on cancellation, so a waiter that lost a race or was aborted
    // unwinds instead of waiting again on a signal that already fired.
    boost::asio::awaitable<void> wait() {
        auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }

    // As wait(), but a cancelled wait returns false instead of throwing. For
    // readiness waits raced with `||`: every win cancels the other waits, and
    // unwinding an exception for each of them was a measurable share of a busy
    // stream. A cancelled task still ends: its next wait throws.
    boost::asio::awaitable<bool> wait_or_cancelled() {
        auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace varnholt::async

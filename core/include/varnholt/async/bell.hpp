#pragma once
// A wake-up signal between coroutines on any threads: ring() never blocks and
// coalesces, wait() suspends until the next ring (or one that came before and
// was not yet consumed). Waiting is cancellable and loses nothing: state always
// lives elsewhere under a mutex, the bell only says "look again".
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace varnholt::async {

class Bell {
public:
    explicit Bell(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}

    void ring() noexcept {
        std::lock_guard lock(mutex_);
        // Boost 1.81's channel stops buffering once its only waiting receiver
        // is cancelled (a lost `||` race), until the next receive: a ring it
        // refuses then is kept here for the next wait instead of being lost.
        if (!channel_.try_send(boost::system::error_code{}) && !channel_.ready()) {
            kept_ = true;
        }
    }

private:
    // The kept ring is taken, or the receive started, under the lock that
    // ring() holds: a ring lands either before (kept or buffered) or after
    // (delivered to this receive). The channel never runs a handler inline.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (!std::exchange(kept_, false)) {
                    channel_.async_receive(std::move(handler));
                    return;
                }
                lock.unlock();
                const auto ex = boost::asio::get_associated_executor(handler, channel_.get_executor());
                boost::asio::post(ex, [handler = std::move(handler)]() mutable {
                    std::move(handler)(boost::system::error_code{});
                });
            },
            token);
    }

public:
    // Throws on cancellation, so a waiter that lost a race or was aborted
    // unwinds instead of waiting again on a signal that already fired.
    boost::asio::awaitable<void> wait() {
        auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }

    // As wait(), but a cancelled wait returns false instead of throwing. For
    // readiness waits raced with `||`: every win cancels the other waits, and
    // unwinding an exception for each of them was a measurable share of a busy
    // stream. A cancelled task still ends: its next wait throws.
    boost::asio::awaitable<bool> wait_or_cancelled() {
        auto [ec] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

private:
    std::mutex mutex_;
    bool kept_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace varnholt::async

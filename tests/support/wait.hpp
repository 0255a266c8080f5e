#pragma once
// Waiting in tests for what another thread or the runtime makes true, always
// with a deadline: a hang fails the test with a message, never runs into the
// suite's timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnholt::testing {

inline constexpr std::chrono::milliseconds wait_limit{std::chrono::seconds(10)};

// Polls `condition` on the calling thread; false once `limit` passed without it.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The same inside a coroutine: it polls on a timer, so its thread goes on running
// the work that makes the condition true.
inline boost::asio::awaitable<bool> co_eventually(std::function<bool()> condition,
                                                  std::chrono::milliseconds limit = wait_limit) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) co_return condition();
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

// The next item of a source with an awaitable next() (a subscription); throws when
// nothing came within `limit`.
template <class Source>
auto next_within(Source& source, std::chrono::milliseconds limit = wait_limit) -> decltype(source.next()) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto first = co_await (source.next() || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1) {
        throw std::runtime_error("no item within " + std::to_string(limit.count()) + " ms");
    }
    co_return std::get<0>(std::move(first));
}

// A future's value, or a failure naming `what` once `limit` passed. The throw ends
// the test body; whatever still waits is abandoned with the runtime.
template <class T>
T get_within(std::future<T>& future, const std::string& what, std::chrono::milliseconds limit = wait_limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish within " << limit.count() << " ms";
        throw std::runtime_error(what + " hung");
    }
    return future.get();
}

template <class T>
T get_within(std::future<T>&& future, const std::string& what, std::chrono::milliseconds limit = wait_limit) {
    return get_within(future, what, limit);
}

}  // namespace varnholt::testing

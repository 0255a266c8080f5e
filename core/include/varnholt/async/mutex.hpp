#pragma once
// An asynchronous mutex: a lock held across co_await that suspends the waiting
// coroutine instead of blocking its thread. Waiters are served in FIFO order;
// a waiting lock() can be cancelled.
//
// The lock is a one-slot channel: taking it sends a token (waiting while the
// slot is full), releasing it takes the token back out.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace varnholt::async {

class BasicMutex {
public:
    explicit BasicMutex(const boost::asio::any_io_executor& ex) : slot_(ex, 1) {}
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    boost::asio::awaitable<void> lock() {
        auto [ec] = co_await slot_.async_send(boost::system::error_code{},
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }
    void unlock() {
        slot_.try_receive([](boost::system::error_code) {});
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

template <class T>
class AsyncMutex;

// Holds the lock until destroyed; gives access to the guarded value.
template <class T>
class [[nodiscard]] LockGuard {
public:
    explicit LockGuard(AsyncMutex<T>* owner) : owner_(owner) {}
    LockGuard(LockGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    LockGuard& operator=(LockGuard&&) = delete;
    LockGuard(const LockGuard&) = delete;
    ~LockGuard() {
        if (owner_) {
            owner_->mutex_.unlock();
        }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

private:
    AsyncMutex<T>* owner_;
};

template <class T>
class AsyncMutex {
public:
    template <class... Args>
    explicit AsyncMutex(const boost::asio::any_io_executor& ex, Args&&... args)
        : mutex_(ex), value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<LockGuard<T>> lock() {
        co_await mutex_.lock();
        co_return LockGuard<T>(this);
    }

private:
    friend class LockGuard<T>;
    BasicMutex mutex_;
    T value_;
};

}  // namespace varnholt::async

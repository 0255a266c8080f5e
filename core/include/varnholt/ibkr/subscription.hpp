#pragma once
// A stream of items for one TWS request, and the queue behind it.
//
// The queue is unbounded on purpose: one socket carries every stream, the
// contract-details replies and the connectivity notices, so back-pressure on the
// reader would let one slow consumer freeze all of them (and deadlock a task that
// waits for a reply while holding an undrained subscription). The consumers in
// this program forward straight into bounded channels with their own
// back-pressure, and TWS sends a few thousand frames a second at most, so the
// queue only absorbs bursts; the router logs a WARN when one grows past a
// high-water mark. Nothing is dropped and TWS order is kept.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace varnholt::ibkr {

namespace detail {

// Thread-safe: one producer (the connection's reader) and one consumer.
template <class Item>
class StreamQueue {
public:
    explicit StreamQueue(boost::asio::any_io_executor ex) : signal_(std::move(ex), 1) {}

    // Returns the queue length after the push (0 when the stream already ended).
    // With `defer_wake` a waiting consumer is left waiting until wake_deferred().
    std::size_t push(Item item, bool defer_wake = false) {
        bool wake = false;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return 0;
            queue_.push_back(std::move(item));
            size = queue_.size();
            if (waiting_ && defer_wake) {
                wake_owed_ = true;
            } else {
                wake = std::exchange(waiting_, false);
            }
        }
        if (wake) signal_.try_send(boost::system::error_code{});
        return size;
    }

    void wake_deferred() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            wake = std::exchange(wake_owed_, false) && std::exchange(waiting_, false);
        }
        if (wake) signal_.try_send(boost::system::error_code{});
    }

    // Items already queued are still delivered; then pop() yields nullopt.
    void end() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            wake_owed_ = false;
            wake = std::exchange(waiting_, false);
        }
        if (wake) signal_.try_send(boost::system::error_code{});
    }

    // Drops whatever is queued and ends the stream (the consumer went away).
    void discard() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        queue_.clear();
    }

    // Non-blocking: an item, or nullopt with `ended` telling whether more may come.
    std::optional<Item> try_pop(bool& ended) {
        std::lock_guard lock(mutex_);
        ended = false;
        if (!queue_.empty()) {
            std::optional<Item> item(std::move(queue_.front()));
            queue_.pop_front();
            return item;
        }
        ended = ended_;
        return std::nullopt;
    }

    // Waits for items and moves up to `max` of them into `out` (cleared first)
    // under one lock; false once the stream ended and is drained. Cancellation
    // of the awaiting coroutine throws and loses nothing: items leave the queue
    // only on the synchronous path back to the caller.
    boost::asio::awaitable<bool> pop_some(std::vector<Item>& out, std::size_t max) {
        out.clear();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty()) {
                    const auto n = static_cast<std::ptrdiff_t>(std::min(std::max<std::size_t>(max, 1), queue_.size()));
                    std::move(queue_.begin(), queue_.begin() + n, std::back_inserter(out));
                    queue_.erase(queue_.begin(), queue_.begin() + n);
                    co_return true;
                }
                if (ended_) co_return false;
                waiting_ = true;
            }
            auto [ec] = co_await signal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) throw boost::system::system_error(ec);
        }
    }

    // The next item; nullopt once the stream ended and is drained.
    boost::asio::awaitable<std::optional<Item>> pop() {
        std::vector<Item> one;
        if (!co_await pop_some(one, 1)) co_return std::nullopt;
        co_return std::optional<Item>(std::move(one.front()));
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    std::mutex mutex_;
    std::deque<Item> queue_;
    bool ended_ = false;
    bool waiting_ = false;
    bool wake_owed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

}  // namespace detail

// Move-only. Dropping it cancels the request at TWS (if the connection is still open).
template <class Item>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<detail::StreamQueue<Item>> queue, std::function<void()> on_drop, int32_t request_id)
        : queue_(std::move(queue)), on_drop_(std::move(on_drop)), request_id_(request_id) {}

    Subscription(Subscription&& other) noexcept
        : queue_(std::move(other.queue_)), on_drop_(std::exchange(other.on_drop_, nullptr)),
          request_id_(other.request_id_) {}

    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            queue_ = std::move(other.queue_);
            on_drop_ = std::exchange(other.on_drop_, nullptr);
            request_id_ = other.request_id_;
        }
        return *this;
    }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    ~Subscription() { cancel(); }

    // Next item in TWS order; nullopt = end of stream (connection ended or cancelled).
    boost::asio::awaitable<std::optional<Item>> next() {
        if (!queue_) co_return std::nullopt;
        co_return co_await queue_->pop();
    }

    // The next items in TWS order, up to `max` at once, taken under one lock (a
    // busy stream then costs a lock and a wake-up per run, not per item);
    // false = end of stream, with `out` empty.
    boost::asio::awaitable<bool> next_some(std::vector<Item>& out, std::size_t max) {
        if (!queue_) {
            out.clear();
            co_return false;
        }
        co_return co_await queue_->pop_some(out, max);
    }

    // Non-blocking variant; `ended` is set when no item will ever come again.
    std::optional<Item> try_next(bool& ended) {
        if (!queue_) {
            ended = true;
            return std::nullopt;
        }
        return queue_->try_pop(ended);
    }

    // Cancels now instead of at destruction; next() then yields nullopt.
    void cancel() noexcept {
        if (auto f = std::exchange(on_drop_, nullptr)) {
            try {
                f();
            } catch (...) {  // a cancel that cannot be sent is moot: the connection is going away
            }
        }
        if (queue_) queue_->discard();
    }

    // The request id first used at TWS (a 1101 re-request moves the stream to a new id).
    [[nodiscard]] int32_t request_id() const noexcept { return request_id_; }
    [[nodiscard]] bool valid() const noexcept { return queue_ != nullptr; }

private:
    std::shared_ptr<detail::StreamQueue<Item>> queue_;
    std::function<void()> on_drop_;
    int32_t request_id_ = 0;
};

}  // namespace varnholt::ibkr

#pragma once
// A stream of items for one TWS request.
//
// Its queue is unbounded on purpose: one socket carries every stream, the
// contract-details replies and the connectivity notices, so back-pressure on the
// reader would let one slow consumer freeze all of them (and deadlock a task that
// waits for a reply while holding an undrained subscription). The consumers in
// this program forward straight into bounded channels with their own
// back-pressure, and TWS sends a few thousand frames a second at most, so the
// queue only absorbs bursts; the router logs a WARN when one grows past a
// high-water mark. Nothing is dropped and TWS order is kept. One producer (the
// connection's reader) and one consumer.
#include "varnholt/async/queue.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace varnholt::ibkr {

// Move-only. Dropping it cancels the request at TWS (if the connection is still open).
template <class Item>
class Subscription {
public:
    Subscription() = default;
    Subscription(std::shared_ptr<async::Queue<Item>> queue, std::function<void()> on_drop, int32_t request_id)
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
        out.clear();
        if (!queue_) co_return false;
        co_return co_await queue_->pop_some(out, max);
    }

    // The queued items in TWS order, up to `max`, without waiting; `ended` is set
    // when no item will ever come again.
    void try_next_some(std::vector<Item>& out, std::size_t max, bool& ended) {
        out.clear();
        ended = !queue_;
        if (queue_ && queue_->try_pop_some(out, max) == async::TryReceive::closed) ended = true;
    }

    // Non-blocking variant; `ended` is set when no item will ever come again.
    std::optional<Item> try_next(bool& ended) {
        ended = !queue_;
        if (!queue_) return std::nullopt;
        Item item;
        switch (queue_->try_pop(item)) {
            case async::TryReceive::item:
                return std::optional<Item>(std::move(item));
            case async::TryReceive::closed:
                ended = true;
                break;
            case async::TryReceive::empty:
                break;
        }
        return std::nullopt;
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

private:
    std::shared_ptr<async::Queue<Item>> queue_;
    std::function<void()> on_drop_;
    int32_t request_id_ = 0;
};

}  // namespace varnholt::ibkr

#pragma once
// A bounded single-producer single-consumer channel: the two owning ends of
// one Queue. Dropping the Sender closes the queue (the receiver still drains
// what was sent); dropping the Receiver discards it (the sender's next send
// fails, also one that is waiting for room).
//
// - send() waits while the channel is full; false once the receiver is gone.
// - receive() yields records in order, then nullopt once the sender is gone and
//   the queue is drained.
// - try_receive() never waits: the depth task polls its sources in a fixed
//   order before it waits on any of them, so nothing received is dropped.
// - send_all() and try_receive_some() move a run of records under one lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "varnholt/async/queue.hpp"

namespace varnholt::async {

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // False when the receiver is gone; the value is then dropped with it.
    boost::asio::awaitable<bool> send(T value) { return queue_->push(std::move(value)); }

    // Sends the values in order, waiting for room as needed. False when the
    // receiver is gone; the values not yet sent are then dropped with it.
    boost::asio::awaitable<bool> send_all(std::vector<T>& values) { return queue_->push_all(values); }

    // Never waits, for producers that cannot (a callback on a socket's reader):
    // false when the channel is full or the receiver is gone.
    bool try_send(T value) { return queue_->try_push(std::move(value)) != 0; }

    void close() noexcept {
        if (queue_) std::exchange(queue_, nullptr)->close();
    }

private:
    std::shared_ptr<Queue<T>> queue_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the next record if one is queued, without waiting.
    TryReceive try_receive(T& out) { return queue_->try_pop(out); }

    // Appends up to `max` queued records to `out` without waiting; `item` when
    // at least one was taken.
    TryReceive try_receive_some(std::vector<T>& out, std::size_t max) { return queue_->try_pop_some(out, max); }

    // Waits until try_receive() has something to say (a record or the end), or
    // until the wait is cancelled. Consumes nothing, so it can lose a race
    // against other waits safely.
    boost::asio::awaitable<void> wait_ready() { return queue_->wait_ready(); }

    // For a task that waits on several sources with one bell: wake_with() makes
    // this queue ring `bell`; arm() is true when try_receive() has something to
    // say now, and otherwise asks for a ring when it will.
    void wake_with(std::shared_ptr<Bell> bell) { queue_->wake_reader_with(std::move(bell)); }
    bool arm() { return queue_->arm_reader(); }

    // Next record, or nullopt once the sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() { return queue_->pop(); }

    [[nodiscard]] std::size_t size() const { return queue_->size(); }

    void close() noexcept {
        if (queue_) std::exchange(queue_, nullptr)->discard();
    }

private:
    std::shared_ptr<Queue<T>> queue_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
    auto queue = std::make_shared<Queue<T>>(ex, capacity);
    return {Sender<T>(queue), Receiver<T>(queue)};
}

}  // namespace varnholt::async

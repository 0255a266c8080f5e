#pragma once
// Bounded single-producer single-consumer channel that moves its records.
//
// Asio's concurrent_channel discards buffered values when it is closed, but a
// consumer here must see every record that was sent before the producer went
// away. So the queue is ours, under a mutex, and two bells carry the wake-ups.
//
// - send() waits while the channel is full; it fails (returns false) once the
//   receiver is gone.
// - receive() yields records in order, then nullopt once the sender is gone and
//   the queue is drained.
// - try_receive() never waits: the depth task polls its sources in a fixed
//   order before it waits on any of them, so nothing received is dropped.
// - send_all() and try_receive_some() move a run of records under one lock:
//   at tens of thousands of rows a second, a lock (often contended) and a
//   possible wake-up per record cost more than the records' own work.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "varnholt/async/bell.hpp"

namespace varnholt::async {

template <class T>
class ChannelState {
public:
    ChannelState(const boost::asio::any_io_executor& ex, std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), readable_(ex), writable_(ex) {}

    std::mutex mutex;
    std::deque<T> queue;
    std::size_t capacity_;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Bells are rung only for a side that is (about to be) waiting: at tens of
    // thousands of rows a second a wake-up per record is most of the cost.
    bool reader_waiting = false;
    bool writer_waiting = false;
    Bell readable_;
    Bell writable_;
};

enum class TryReceive { item, empty, closed };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // False when the receiver is gone; the value is then dropped with it.
    boost::asio::awaitable<bool> send(T value) {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_gone) {
                    co_return false;
                }
                if (state_->queue.size() < state_->capacity_) {
                    state_->queue.push_back(std::move(value));
                    if (std::exchange(state_->reader_waiting, false)) {
                        state_->readable_.ring();
                    }
                    co_return true;
                }
                state_->writer_waiting = true;
            }
            co_await state_->writable_.wait();
        }
    }

    // Sends the values in order, waiting for room as needed. False when the
    // receiver is gone; the values not yet sent are then dropped with it.
    boost::asio::awaitable<bool> send_all(std::vector<T>& values) {
        std::size_t next = 0;
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_gone) {
                    co_return false;
                }
                const std::size_t room = state_->capacity_ - std::min(state_->capacity_, state_->queue.size());
                const std::size_t n = std::min(room, values.size() - next);
                const auto from = values.begin() + static_cast<std::ptrdiff_t>(next);
                std::move(from, from + static_cast<std::ptrdiff_t>(n), std::back_inserter(state_->queue));
                next += n;
                if (n > 0 && std::exchange(state_->reader_waiting, false)) {
                    state_->readable_.ring();
                }
                if (next == values.size()) {
                    co_return true;
                }
                state_->writer_waiting = true;
            }
            co_await state_->writable_.wait();
        }
    }

    // Never waits, for producers that cannot (a callback on a socket's reader):
    // false when the channel is full or the receiver is gone.
    bool try_send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->queue.size() >= state_->capacity_) {
            return false;
        }
        state_->queue.push_back(std::move(value));
        if (std::exchange(state_->reader_waiting, false)) {
            state_->readable_.ring();
        }
        return true;
    }

    [[nodiscard]] bool receiver_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

    void close() noexcept {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->readable_.ring();
        state_.reset();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    [[nodiscard]] bool valid() const noexcept { return state_ != nullptr; }

    // Takes the next record if one is queued, without waiting.
    TryReceive try_receive(T& out) {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            out = std::move(state_->queue.front());
            state_->queue.pop_front();
            if (std::exchange(state_->writer_waiting, false)) {
                state_->writable_.ring();
            }
            return TryReceive::item;
        }
        return state_->sender_gone ? TryReceive::closed : TryReceive::empty;
    }

    // Appends up to `max` queued records to `out` without waiting; `item` when
    // at least one was taken.
    TryReceive try_receive_some(std::vector<T>& out, std::size_t max) {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            const auto n = static_cast<std::ptrdiff_t>(std::min(std::max<std::size_t>(max, 1), state_->queue.size()));
            std::move(state_->queue.begin(), state_->queue.begin() + n, std::back_inserter(out));
            state_->queue.erase(state_->queue.begin(), state_->queue.begin() + n);
            if (std::exchange(state_->writer_waiting, false)) {
                state_->writable_.ring();
            }
            return TryReceive::item;
        }
        return state_->sender_gone ? TryReceive::closed : TryReceive::empty;
    }

    // Waits until try_receive() has something to say (a record or the end), or
    // until the wait is cancelled. Consumes nothing, so it can lose a race
    // against other waits safely.
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->queue.empty() || state_->sender_gone) {
                    co_return;
                }
                state_->reader_waiting = true;
            }
            if (!co_await state_->readable_.wait_or_cancelled()) {
                co_return;
            }
        }
    }

    // Next record, or nullopt once the sender is gone and the queue is empty.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            T value{};
            switch (try_receive(value)) {
                case TryReceive::item:
                    co_return std::optional<T>(std::move(value));
                case TryReceive::closed:
                    co_return std::nullopt;
                case TryReceive::empty:
                    break;
            }
            co_await wait_ready();
        }
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

    void close() noexcept {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->queue.clear();
        }
        state_->writable_.ring();
        state_.reset();
    }

private:
    std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
    auto state = std::make_shared<ChannelState<T>>(ex, capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace varnholt::async

#pragma once
// The one queue between threads and coroutines: a ring under a mutex, with a
// bell for each side that may wait.
//
// Asio's concurrent_channel discards buffered values when it is closed, but a
// consumer here must see everything that was sent before its producer went
// away; and a busy stream must not pay a lock and a wake-up per item. So:
//
// - Optionally bounded: push() waits for room, try_push() refuses when full.
//   Unbounded queues serve producers that must never wait (a socket's reader
//   feeding several consumers, where one slow consumer would stall them all).
// - close(): the producer is gone. Nothing more is accepted; what is queued is
//   still delivered, then the consumer sees the end.
// - discard(): the consumer is gone. What is queued is dropped, nothing more is
//   accepted, and a producer waiting for room gets false.
// - A side is woken only when it waits (or is about to): the flag is set under
//   the lock before the wait, so a wake-up is never lost and never paid for
//   when nobody listens.
// - Batches: push_all() and try_pop_some()/pop_some() move a run of items
//   under one lock.
// - wait_ready() consumes nothing, so it can lose a `||` race without losing
//   an item; pop(), pop_some() and push() throw when cancelled.
// - One task, several sources: wake_reader_with() hands the queue the task's
//   own bell and arm_reader() asks for a ring on the next push, so the task
//   waits on that one bell instead of racing a wait per source.
// - Storage is a ring that only grows (to the largest backlog seen), so a
//   busy stream allocates nothing per item once it has warmed up.
//
// Thread-safe: any number of producers and one consumer, on any threads.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "varnholt/async/bell.hpp"

namespace varnholt::async {

enum class TryReceive { item, empty, closed };

namespace detail {

// FIFO in a power-of-two ring of slots. Taken items leave moved-from values
// behind, which the next push overwrites.
template <class T>
class Ring {
public:
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    void push_back(T&& value) {
        if (size_ == slots_.size()) grow(size_ + 1);
        slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
        ++size_;
    }

    T take_front() {
        T value = std::move(slots_[head_]);
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--size_ == 0 && slots_.size() > kept_slots) {
            // A burst is over: give its memory back rather than keep the peak for good.
            slots_ = std::vector<T>();
            head_ = 0;
        }
        return value;
    }

    // Moves the first n items to the back of `out`, each straight from its slot.
    template <class Out>
    void take_front(std::size_t n, Out& out) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(slots_[(head_ + i) & mask]));
        head_ = (head_ + n) & mask;
        size_ -= n;
        if (size_ == 0 && slots_.size() > kept_slots) {
            slots_ = std::vector<T>();
            head_ = 0;
        }
    }

    void clear() {
        while (size_ > 0) (void)take_front();
        head_ = 0;
    }

private:
    void grow(std::size_t needed) {
        std::vector<T> bigger(std::bit_ceil(std::max<std::size_t>(needed, 16)));
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    // A steady stream's backlog between two drains stays well below this.
    static constexpr std::size_t kept_slots = 4096;

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace detail

template <class T>
class Queue {
public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    explicit Queue(const boost::asio::any_io_executor& ex, std::size_t capacity = unbounded)
        : capacity_(std::max<std::size_t>(capacity, 1)), readable_(std::make_shared<Bell>(ex)), writable_(ex) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Never waits. The queue length after the push, or 0 when refused (full,
    // closed or discarded).
    std::size_t try_push(T value) {
        std::shared_ptr<Bell> reader;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.size() >= capacity_) return 0;
            queue_.push_back(std::move(value));
            size = queue_.size();
            reader = waiting_reader();
        }
        if (reader) reader->ring();
        return size;
    }

    // Never waits: moves `values` in (all of them, or none when the queue is
    // closed or has no room for them all) and leaves `values` empty. The queue
    // length after the push, or 0 when refused.
    std::size_t try_push_all(std::vector<T>& values) {
        std::shared_ptr<Bell> reader;
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || capacity_ - std::min(capacity_, queue_.size()) < values.size()) {
                values.clear();
                return 0;
            }
            for (auto& value : values) queue_.push_back(std::move(value));
            size = queue_.size();
            reader = waiting_reader();
        }
        values.clear();
        if (reader) reader->ring();
        return size;
    }

    // Waits while the queue is full. False when it is closed or discarded; the
    // value is then dropped.
    boost::asio::awaitable<bool> push(T value) {
        for (;;) {
            bool pushed = false;
            std::shared_ptr<Bell> reader;
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return false;
                pushed = queue_.size() < capacity_;
                if (pushed) {
                    queue_.push_back(std::move(value));
                    reader = waiting_reader();
                } else {
                    writer_waiting_ = true;
                }
            }
            if (reader) reader->ring();
            if (pushed) co_return true;
            co_await writable_.wait();
        }
    }

    // Pushes the values in order, waiting for room as needed. False when the
    // queue is closed or discarded; the values not yet pushed are then dropped.
    boost::asio::awaitable<bool> push_all(std::vector<T>& values) {
        std::size_t next = 0;
        for (;;) {
            std::shared_ptr<Bell> reader;
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return false;
                const std::size_t room = capacity_ - std::min(capacity_, queue_.size());
                const std::size_t n = std::min(room, values.size() - next);
                for (std::size_t i = 0; i < n; ++i) queue_.push_back(std::move(values[next + i]));
                next += n;
                if (n > 0) reader = waiting_reader();
                done = next == values.size();
                if (!done) writer_waiting_ = true;
            }
            if (reader) reader->ring();
            if (done) co_return true;
            co_await writable_.wait();
        }
    }

    // The producer is gone: queued items are still delivered, then the end. A
    // push still waiting for room fails.
    void close() {
        std::shared_ptr<Bell> reader;
        bool ring_writer = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            reader = waiting_reader();
            ring_writer = std::exchange(writer_waiting_, false);
        }
        if (reader) reader->ring();
        if (ring_writer) writable_.ring();
    }

    // The consumer is gone (or the stream is torn down): queued items are
    // dropped and every waiting side sees the end.
    void discard() {
        std::shared_ptr<Bell> reader;
        bool ring_writer = false;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            reader = waiting_reader();
            ring_writer = std::exchange(writer_waiting_, false);
        }
        if (reader) reader->ring();
        if (ring_writer) writable_.ring();
    }

    // Takes the next item if one is queued, without waiting.
    TryReceive try_pop(T& out) {
        bool ring = false;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return closed_ ? TryReceive::closed : TryReceive::empty;
            out = queue_.take_front();
            ring = std::exchange(writer_waiting_, false);
        }
        if (ring) writable_.ring();
        return TryReceive::item;
    }

    // Appends up to `max` queued items to `out` without waiting; `item` when
    // at least one was taken.
    TryReceive try_pop_some(std::vector<T>& out, std::size_t max) {
        bool ring = false;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return closed_ ? TryReceive::closed : TryReceive::empty;
            queue_.take_front(std::min(std::max<std::size_t>(max, 1), queue_.size()), out);
            ring = std::exchange(writer_waiting_, false);
        }
        if (ring) writable_.ring();
        return TryReceive::item;
    }

    // Waits until try_pop() has something to say (an item or the end), or until
    // the wait is cancelled, quietly: a readiness wait raced with `||` is
    // cancelled whenever it loses. A cancelled task still ends: its next wait
    // throws.
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (!queue_.empty() || closed_) co_return;
                reader_waiting_ = true;
            }
            if (!co_await readable_->wait_or_cancelled()) co_return;
        }
    }

    // Waits for items and appends up to `max` of them to `out`; false once the
    // queue is closed and drained. Items leave the queue only on the
    // synchronous path back to the caller, so a cancelled wait loses nothing.
    boost::asio::awaitable<bool> pop_some(std::vector<T>& out, std::size_t max) {
        for (;;) {
            switch (try_pop_some(out, max)) {
                case TryReceive::item:
                    co_return true;
                case TryReceive::closed:
                    co_return false;
                case TryReceive::empty:
                    break;
            }
            co_await wait_readable();
        }
    }

    // The next item; nullopt once the queue is closed and drained.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            std::optional<T> item;
            bool ring = false;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty() && closed_) co_return std::nullopt;
                if (!queue_.empty()) {
                    item.emplace(queue_.take_front());
                    ring = std::exchange(writer_waiting_, false);
                }
            }
            if (ring) writable_.ring();
            if (item) co_return item;
            co_await wait_readable();
        }
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    // The reader's wake-ups ring `bell` from now on. The reader's own call,
    // made before it waits on `bell`.
    void wake_reader_with(std::shared_ptr<Bell> bell) {
        std::lock_guard lock(mutex_);
        readable_ = std::move(bell);
    }

    // True when try_pop() has something to say now; otherwise the next push
    // (or the close) rings the reader's bell.
    bool arm_reader() {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || closed_) return true;
        reader_waiting_ = true;
        return false;
    }

private:
    // Under the lock: the bell of a reader that waits (and no longer does), or
    // null. The producer rings it after unlocking, so it holds its own reference.
    std::shared_ptr<Bell> waiting_reader() {
        return std::exchange(reader_waiting_, false) ? readable_ : nullptr;
    }

    // As wait_ready(), but a cancelled wait throws.
    boost::asio::awaitable<void> wait_readable() {
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty() || closed_) co_return;
            reader_waiting_ = true;
        }
        co_await readable_->wait();
    }

    mutable std::mutex mutex_;
    detail::Ring<T> queue_;
    const std::size_t capacity_;
    bool closed_ = false;
    bool reader_waiting_ = false;
    bool writer_waiting_ = false;
    std::shared_ptr<Bell> readable_;
    Bell writable_;
};

}  // namespace varnholt::async

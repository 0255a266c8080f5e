#pragma once
// A task that takes records from one source until it is told to stop: the stop
// signal and the source ring one bell, and the task waits on that bell only
// when neither has anything to say. drain_until_stopped() is the whole loop for
// a task that hands each batch over; a task with more sources or a clock (the
// depth task) builds its own loop from the same parts.
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "varnholt/async/bell.hpp"
#include "varnholt/async/channel.hpp"
#include "varnholt/async/watch.hpp"

namespace varnholt::async {

// The stop signal counts as raised when it reads true and also when its sender
// is gone: a closed watch would otherwise wake the task forever.
inline bool stop_requested(WatchReceiver<bool>& stop) {
    if (stop.poll_changed() || stop.is_closed()) {
        return stop.is_closed() || stop.borrow();
    }
    return false;
}

// A task's one bell, rung by its stop signal and by its source: a wait is one
// plain suspension rather than a race of a wait per source, which cost a
// coroutine per source and a cancellation at every wake-up of a busy stream.
template <class T>
std::shared_ptr<Bell> task_bell(WatchReceiver<bool>& stop, Receiver<T>& source,
                                const boost::asio::any_io_executor& executor) {
    auto bell = std::make_shared<Bell>(executor);
    stop.wake_with(bell);
    source.wake_with(bell);
    return bell;
}

// Waits on the task's bell unless the stop signal or the source has something
// to say now.
template <class T>
boost::asio::awaitable<void> wait_for_work(Bell& bell, WatchReceiver<bool>& stop, Receiver<T>& source) {
    if (stop.ready() || source.arm()) {
        co_return;
    }
    co_await bell.wait();
}

enum class Drained { stopped, closed };

// Takes up to `per_batch` records at a time from `source`, in order, and awaits
// `on_batch(std::vector<T>&)` with each, until the stop signal is raised
// (`stopped`) or the sender is gone and every record was handed over
// (`closed`). The stop signal is looked at before each batch, so a stopped task
// hands nothing more over.
template <class T, class OnBatch>
boost::asio::awaitable<Drained> drain_until_stopped(Receiver<T>& source, WatchReceiver<bool>& stop,
                                                    std::size_t per_batch, OnBatch on_batch) {
    const auto bell = task_bell(stop, source, co_await boost::asio::this_coro::executor);
    std::vector<T> batch;
    for (;;) {
        if (stop_requested(stop)) {
            co_return Drained::stopped;
        }
        batch.clear();
        switch (source.try_receive_some(batch, per_batch)) {
            case TryReceive::item:
                co_await on_batch(batch);
                continue;
            case TryReceive::closed:
                co_return Drained::closed;
            case TryReceive::empty:
                break;
        }
        co_await wait_for_work(*bell, stop, source);
    }
}

}  // namespace varnholt::async

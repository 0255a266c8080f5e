#pragma once
// A spawned coroutine with a handle that can abort it and await its end.
//
// Each task runs on its own strand, so the cancellation signal is only ever
// touched there. abort() asks for terminal cancellation: the operation the task
// is waiting on completes with operation_aborted and the task unwinds at that
// await point. join() waits until the task has finished, however it ended.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "varnholt/async/bell.hpp"
#include "varnholt/async/mutex.hpp"

namespace spdlog {
class logger;
}

namespace varnholt::async {

namespace detail {
// Logs an exception that ended a task, unless it is the task's cancellation.
void log_task_failure(std::exception_ptr failure) noexcept;
}  // namespace detail

class TaskState {
public:
    explicit TaskState(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), done_bell(ex) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // strand only
    std::atomic<bool> done{false};
    Bell done_bell;
};

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    [[nodiscard]] bool finished() const noexcept { return !state_ || state_->done.load(); }

    // Any thread. Harmless on a finished task.
    void abort() const {
        if (!state_ || state_->done.load()) {
            return;
        }
        boost::asio::post(state_->strand, [state = state_] {
            if (!state->done.load()) {
                state->signal.emit(boost::asio::cancellation_type::terminal);
            }
        });
    }

    boost::asio::awaitable<void> join() const {
        if (!state_) {
            co_return;
        }
        while (!state_->done.load()) {
            co_await state_->done_bell.wait();
        }
        // Several joiners may wait; pass the wake-up on.
        state_->done_bell.ring();
    }

private:
    std::shared_ptr<TaskState> state_;
};

// Starts `work` on its own strand of `ex`. Exceptions end the task quietly;
// the work is expected to handle (and log) its own failures.
inline TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work) {
    auto state = std::make_shared<TaskState>(ex);
    boost::asio::co_spawn(state->strand, std::move(work),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                              // co_spawn still holds the slot while this runs; report
                              // the end from a later strand turn, so a joiner can never
                              // free the signal under it.
                              boost::asio::post(state->strand, [state] {
                                  state->done.store(true);
                                  state->done_bell.ring();
                              });
                          }));
    return TaskHandle(std::move(state));
}

// Fire-and-forget task (the detached forwarding tasks). A failure is logged:
// a forwarder that ends on an exception closes its channel, and the log must
// say why the stream behind it stopped.
inline void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(work), [](std::exception_ptr failure) {
        if (failure) {
            detail::log_task_failure(failure);
        }
    });
}

// Takes the task out of `slot`, leaving it empty, aborts it and waits for its
// end. The lock is not held while waiting, so the task may take it itself.
boost::asio::awaitable<void> abort_and_join(AsyncMutex<std::optional<TaskHandle>>& slot);

// Runs the body of a task. A failure other than the task being aborted is
// logged ("<task> task failed: <what>") and handed to `on_failure`, so a task
// never ends silently while what it fed is still shown as live; an abort
// unwinds on.
boost::asio::awaitable<void> guarded(spdlog::logger& log, const char* task, boost::asio::awaitable<void> body,
                                     std::function<void(const std::string&)> on_failure);

}  // namespace varnholt::async

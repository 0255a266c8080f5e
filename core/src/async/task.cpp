/*
 * Handles how background coroutines end. Failures are logged, while cancellation, which arrives as
 * operation_aborted, is treated as a normal end and not reported. abort_and_join() stops the task
 * held in a shared slot and waits until it has finished.
 */
#include "varnholt/async/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "varnholt/log.hpp"

namespace varnholt::async {

namespace detail {

void log_task_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) {
            log::program()->error("A background task failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        log::program()->error("A background task failed: {}", e.what());
    } catch (...) {
        log::program()->error("A background task failed with an unknown exception");
    }
}

}  // namespace detail

boost::asio::awaitable<void> abort_and_join(AsyncMutex<std::optional<TaskHandle>>& slot) {
    std::optional<TaskHandle> handle;
    {
        // The handle is moved out under the lock, and the guard ends before the join, so the slot
        // is not held during the wait. A second caller finds the slot empty and returns at once.
        auto guard = co_await slot.lock();
        handle = std::exchange(*guard, std::nullopt);
    }
    if (handle) {
        handle->abort();
        co_await handle->join();
    }
}

boost::asio::awaitable<void> guarded(spdlog::logger& log, const char* task, boost::asio::awaitable<void> body,
                                     std::function<void(const std::string&)> on_failure) {
    std::optional<std::string> failure;  // set even when what() is empty
    try {
        co_await std::move(body);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            // Cancellation goes on to the awaiting coroutine, without a log line or a call to
            // on_failure.
            throw;
        }
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Runs after the handlers have ended, so an exception from on_failure reaches the awaiter
    // instead of being caught above.
    if (failure) {
        log.error("{} task failed: {}", task, *failure);
        on_failure(*failure);
    }
}

}  // namespace varnholt::async

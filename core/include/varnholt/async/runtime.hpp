#pragma once
// The multi-threaded async runtime: one io_context run by a small pool of
// threads. Tasks, channels and timers of the back end all live on it. Work
// queued from a runtime thread does not wake another (it runs on the thread
// that queued it, or on one already awake); work posted from outside wakes an
// idle one.
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varnholt::async {

class Runtime {
public:
    explicit Runtime(std::size_t threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] boost::asio::any_io_executor executor() { return context_.get_executor(); }
    [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }

    // Stops the pool and joins its threads, then runs on the calling thread the
    // handlers that were already ready; work still waiting (a read, a timer) is
    // abandoned.
    void stop();

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace varnholt::async

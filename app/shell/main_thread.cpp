#include "main_thread.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <glib.h>

namespace varnholt::shell::main_thread {

namespace {

namespace asio = boost::asio;

std::thread::id gtk_thread;

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<Work*>(data); }

Result<void> gone() { return Error{"the window is gone"}; }

// One call waiting for the GTK thread. Owned by its idle source; completed
// exactly once, by whoever takes it out of `waiting` first.
class PendingCall {
public:
    explicit PendingCall(std::function<Result<void>()> work) : work_(std::move(work)) {}
    virtual ~PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // GTK thread.
    Result<void> run() {
        try {
            return work_();
        } catch (const std::exception& e) {
            return Error{e.what()};
        }
    }
    // Any thread; hands the result to the caller's executor, never runs it here.
    virtual void complete(Result<void> result) = 0;

private:
    std::function<Result<void>()> work_;
};

template <class Handler>
class PendingCallFor final : public PendingCall {
public:
    PendingCallFor(std::function<Result<void>()> work, Handler handler)
        : PendingCall(std::move(work)),
          handler_(std::move(handler)),
          work_guard_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

    void complete(Result<void> result) override {
        asio::post(work_guard_.get_executor(),
                   [handler = std::move(handler_), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                   });
        work_guard_.reset();
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_guard_;
};

std::mutex registry_mutex;
bool stopped = false;                         // guarded by registry_mutex
std::unordered_set<PendingCall*> waiting;     // guarded: posted and not yet completed

// Takes `pending` out of `waiting`; true when the caller is the one to complete it.
bool claim(PendingCall* pending) {
    std::lock_guard lock(registry_mutex);
    return waiting.erase(pending) > 0;
}

gboolean run_pending(gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    if (claim(pending)) {
        pending->complete(pending->run());
    }
    return G_SOURCE_REMOVE;
}

// The source went, with or without having run.
void drop_pending(gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    if (claim(pending)) {
        pending->complete(gone());
    }
    delete pending;
}

void submit(PendingCall* pending) {
    {
        std::unique_lock lock(registry_mutex);
        if (stopped) {
            lock.unlock();
            pending->complete(gone());
            delete pending;
            return;
        }
        waiting.insert(pending);
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_pending, pending, drop_pending);
}

}  // namespace

void adopt_current_thread() { gtk_thread = std::this_thread::get_id(); }

bool is_current() { return std::this_thread::get_id() == gtk_thread; }

void mark_stopped() {
    std::vector<PendingCall*> owed;
    {
        std::lock_guard lock(registry_mutex);
        stopped = true;
        owed.assign(waiting.begin(), waiting.end());
        waiting.clear();
    }
    // Their sources keep them (and free them if they ever go); only the answer is due now.
    for (auto* pending : owed) {
        pending->complete(gone());
    }
}

void post(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), free_work);
}

asio::awaitable<Result<void>> call(std::function<Result<void>()> work) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
        [](auto handler, std::function<Result<void>()> w) {
            submit(new PendingCallFor<decltype(handler)>(std::move(w), std::move(handler)));
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace varnholt::shell::main_thread

#include "main_thread.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <glib.h>

namespace varnholt::shell::main_thread {

namespace {

std::thread::id gtk_thread;
std::atomic<bool> stopped{false};

using Work = std::function<void()>;

gboolean run_work(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { delete static_cast<Work*>(data); }

// The promise is settled exactly once: by the work, or by the destroy-notify
// when the source goes without having run.
template <class T>
T call_and_wait(std::function<T()> work, T when_gone) {
    if (is_current()) {
        return work();
    }
    if (stopped.load()) {
        return when_gone;
    }
    struct Pending {
        std::function<T()> work;
        T when_gone;
        std::promise<T> promise;
        bool settled = false;
        ~Pending() {
            if (!settled) {
                promise.set_value(std::move(when_gone));
            }
        }
    };
    auto pending = std::unique_ptr<Pending>(new Pending{std::move(work), std::move(when_gone), {}, false});
    auto answer = pending->promise.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            p->promise.set_value(p->work());
            p->settled = true;
            return G_SOURCE_REMOVE;
        },
        pending.release(), [](gpointer data) { delete static_cast<Pending*>(data); });
    return answer.get();
}

}  // namespace

void adopt_current_thread() { gtk_thread = std::this_thread::get_id(); }

bool is_current() { return std::this_thread::get_id() == gtk_thread; }

void mark_stopped() { stopped.store(true); }

void post(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), free_work);
}

Result<void> call(std::function<Result<void>()> work) {
    return call_and_wait<Result<void>>(std::move(work), Error{"the window is gone"});
}

bool call_bool(std::function<bool()> work) { return call_and_wait<bool>(std::move(work), false); }

}  // namespace varnholt::shell::main_thread

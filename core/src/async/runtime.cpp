#include "varnholt/async/runtime.hpp"

namespace varnholt::async {

// Concurrency hint 1, locking kept on (only the hint's wake-up policy changes,
// not its thread safety): work a runtime thread queues for the runtime (a
// woken task, a read's completion) stays with that thread instead of waking
// the other one and handing the reactor back and forth, which cost about two
// points of a core in the busy open on this kind of virtual machine. Work from
// outside (the GTK thread, the resolver) still wakes an idle thread.
Runtime::Runtime(std::size_t threads)
    : context_(1), work_(context_.get_executor()) {
    const std::size_t count = threads == 0 ? 1 : threads;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
    // Handlers already queued (cancelled operations completing, the frames of
    // finished coroutines being let go) run now, on this thread, while what they
    // touch still exists. Left for the context's destructor, they would be
    // destroyed in the middle of its shutdown, where a frame's destructor can
    // ring a channel whose service is already gone.
    context_.restart();
    for (;;) {
        try {
            context_.poll();
            break;
        } catch (...) {
            // A handler's exception ends only that handler here: keep draining.
        }
    }
}

}  // namespace varnholt::async

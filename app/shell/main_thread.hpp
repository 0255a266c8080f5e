#pragma once
// Hand-off to the GTK thread. GTK and WebKit objects are touched there only;
// the runtime's threads reach them through these calls and never wait for it.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "varnholt/result.hpp"

namespace varnholt::shell::main_thread {

// Main thread, once, before any other call here.
void adopt_current_thread();
[[nodiscard]] bool is_current();

// Main thread, after the main loop has ended: nothing more runs there. Calls
// still waiting for the GTK thread complete with "the window is gone", and so
// does every later call, without running their work.
void mark_stopped();

// Any thread; runs `work` on the GTK thread later, never in place.
void post(std::function<void()> work);

// Any thread (a coroutine on the runtime): runs `work` on the GTK thread later,
// never in place, and resumes the caller on its own executor with the result.
// Work that never runs (the loop ended first) gives "the window is gone".
boost::asio::awaitable<Result<void>> call(std::function<Result<void>()> work);

}  // namespace varnholt::shell::main_thread

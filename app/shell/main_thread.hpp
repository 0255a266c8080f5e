#pragma once
// Hand-off to the GTK thread. GTK and WebKit objects are touched there only;
// the runtime's threads reach them through these two calls.
#include <functional>
#include <string>

#include "varnholt/result.hpp"

namespace varnholt::shell::main_thread {

// Main thread, once, before any other call here.
void adopt_current_thread();
[[nodiscard]] bool is_current();

// After the main loop has ended nothing more runs there; calls that wait for
// an answer fail at once instead of waiting for ever.
void mark_stopped();

// Any thread; runs `work` on the GTK thread later, never in place.
void post(std::function<void()> work);

// Any thread; runs `work` on the GTK thread and waits for its result. On the
// GTK thread itself it runs in place.
Result<void> call(std::function<Result<void>()> work);
bool call_bool(std::function<bool()> work);

}  // namespace varnholt::shell::main_thread

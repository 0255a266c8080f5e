#pragma once
// SIGINT and SIGTERM (Ctrl+C in a terminal, a logout, `kill`) close the window
// as Ctrl+W does. Another one while the window is closing ends the program at
// once, by that signal's default action (status 128 + its number in a shell).
// A signal the program was started with ignored (a script's background job and
// Ctrl+C) stays ignored.
#include <array>
#include <functional>

namespace varnholt::gui {

class CloseSignals {
public:
    // Main thread. `close` starts the closing; `closing` tells whether it has
    // begun (by a signal or the window). Both are called on the main loop,
    // never in signal context.
    CloseSignals(std::function<void()> close, std::function<bool()> closing);
    // Main thread, once the main loop has ended: the signals' default actions
    // apply again, so one sent while the program tears down still ends it.
    ~CloseSignals();
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

private:
    struct Watch {
        CloseSignals* owner = nullptr;
        int signal = 0;
        unsigned source = 0;
    };
    static int on_signal(void* watch);
    void received(int signal);

    std::function<void()> close_;
    std::function<bool()> closing_;
    bool asked_ = false;  // main thread
    std::array<Watch, 2> watches_;
};

}  // namespace varnholt::gui

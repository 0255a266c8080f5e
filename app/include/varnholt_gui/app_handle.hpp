#pragma once
// What the back end needs of the window shell, and nothing more, so commands,
// session and LULD code run headless in tests with a recording fake.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "varnholt/result.hpp"

namespace varnholt::gui {

inline constexpr std::string_view main_window = "main";

class AppShell {
public:
    virtual ~AppShell() = default;

    // Any thread; never waits for the page. Delivery failures are the shell's business.
    virtual void emit(std::string_view event, std::string json) = 0;

    // As emit(), for events that must reach the page in one call and in this
    // order (a ladder's flow and the ladder), or that come many at once (a
    // poll's trades: queued under one lock). By default one by one, in order.
    virtual void emit_together(std::vector<std::pair<std::string_view, std::string>> events) {
        for (auto& [event, json] : events) emit(event, std::move(json));
    }

    // Window calls. The window work runs on the GTK thread; the caller's
    // coroutine is resumed on its own executor with the outcome, and no thread
    // waits in between. A window that does not exist (any more) is an error.
    virtual boost::asio::awaitable<Result<void>> set_title(std::string label, std::string title) = 0;
    virtual boost::asio::awaitable<Result<void>> set_always_on_top(std::string label, bool enabled) = 0;
    // Makes the window `extra_width` pixels wider than it is without (0: back
    // to that), for a pane shown beside the others; the same value again
    // changes nothing.
    virtual boost::asio::awaitable<Result<void>> set_extra_width(std::string label, int extra_width) = 0;
    virtual boost::asio::awaitable<Result<void>> close_window(std::string label) = 0;
};

// A shared handle to the shell that is never null: made from a live shell only,
// and a moved-from handle still holds it (there is no move that empties it).
class AppHandle {
public:
    template <class Shell>
        requires std::is_base_of_v<AppShell, Shell>
    explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {
        if (!shell_) {
            throw std::invalid_argument("AppHandle needs a shell");
        }
    }
    AppHandle(const AppHandle&) = default;
    AppHandle& operator=(const AppHandle&) = default;

    AppShell* operator->() const noexcept { return shell_.get(); }
    AppShell& operator*() const noexcept { return *shell_; }

private:
    std::shared_ptr<AppShell> shell_;
};

}  // namespace varnholt::gui

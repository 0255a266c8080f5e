#pragma once
// What the back end needs of the window shell, and nothing more, so commands,
// session and LULD code run headless in tests with a recording fake.
#include <functional>
#include <string>
#include <string_view>

#include "varnholt/result.hpp"

namespace varnholt::gui {

struct AppHandle {
    // Any thread; never waits for the page. Delivery failures are the shell's business.
    std::function<void(std::string_view event, std::string json)> emit;
    std::function<bool(std::string_view label)> has_window;
    std::function<Result<void>(std::string_view label, std::string title)> set_title;
    std::function<Result<void>(std::string_view label, bool enabled)> set_always_on_top;
    std::function<Result<void>(std::string_view label)> close_window;
};

inline constexpr std::string_view main_window = "main";

}  // namespace varnholt::gui

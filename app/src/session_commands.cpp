// Stand-ins for the session's commands until the market session lands; each
// answers "not available" so the page and the shell can be exercised.
#include "varnholt_gui/commands.hpp"
#include "varnholt_gui/session.hpp"

namespace varnholt::gui {

boost::asio::awaitable<Result<void>> connect_command(AppHandle, SharedState, std::string, std::uint64_t) {
    co_return Error{"not available"};
}

boost::asio::awaitable<Result<void>> disconnect_command(AppHandle, SharedState) {
    co_return Error{"not available"};
}

boost::asio::awaitable<Result<void>> set_depth_command(AppHandle, SharedState, std::uint64_t) {
    co_return Error{"not available"};
}

boost::asio::awaitable<Result<void>> set_luld_enabled_command(AppHandle, SharedState, bool) {
    co_return Error{"not available"};
}

void start_auto_connect(AppHandle, SharedState, std::optional<std::string>) {}

}  // namespace varnholt::gui

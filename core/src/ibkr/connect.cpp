/*
 * Opens a client connection to TWS and, when the failure says the client id is taken, tries again
 * with the next id up. The failure text alone decides this: is_id_in_use searches it for known
 * fragments after each failed attempt. A success, a failure of another sort, or the last attempt's
 * failure goes back to the caller as it came.
 */
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

bool is_id_in_use(std::string_view failure) {
    // TWS closes the socket right after refusing an id, so "early eof" counts too.
    return failure.find("326") != std::string_view::npos || failure.find("already in use") != std::string_view::npos ||
           failure.find("early eof") != std::string_view::npos;
}

// `settings` is a reference read again after each suspension, so it must stay alive until this
// coroutine has finished.
boost::asio::awaitable<Result<SharedClient>> connect(const LinkSettings& settings,
                                                     std::function<void(const Notice&)> on_connection_notice,
                                                     std::shared_ptr<FrameTap> tap) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::string address = fmt::format("{}:{}", settings.host, settings.port);
    // A configured id too close to the top of the range gets fewer attempts
    // rather than an overflowing id.
    const std::int64_t room = std::int64_t{std::numeric_limits<std::int32_t>::max()} - settings.client_id;
    // `room` counts the ids above the configured one, which is itself tried too, hence the + 1.
    // With client_id 2147483646 room is 1, so at most two attempts are made.
    const int attempts = room < connect_attempts - 1 ? static_cast<int>(room) + 1 : connect_attempts;
    for (int n = 0;; ++n) {
        const std::int32_t id = settings.client_id + n;
        const std::string suffix = n == 0 ? std::string{} : fmt::format(", retry {}/{}", n + 1, connect_attempts);
        log::ibkr().info("Connecting to IBKR at {} (client_id={}{})", address, id, suffix);
        // Built anew for each attempt because it is moved away below; the handler and the tap are
        // copied in, so a retry still has them.
        ConnectOptions options;
        options.on_connection_notice = on_connection_notice;
        options.tap = tap;
        auto result = co_await Client::connect(executor, address, id, std::move(options));
        if (result) {
            if (n > 0) {
                log::ibkr().warn("Connected with alternate client_id={} (original {} was in use)", id, settings.client_id);
            } else {
                log::ibkr().info("Connected to IBKR at {}", address);
            }
            co_return result;
        }
        if (!is_id_in_use(result.error()) || n + 1 >= attempts) {
            co_return result;
        }
        log::ibkr().warn("Client ID {} in use, trying {}", id, id + 1);
    }
}

}  // namespace varnholt::ibkr

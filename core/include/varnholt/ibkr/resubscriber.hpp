#pragma once
// Asking TWS again for what it lost. After 1101 (connectivity restored, data lost)
// every subscription TWS still serves is cancelled at its old id and requested again
// under a new one, so frames still in flight for the old id are dropped instead of
// landing in the fresh book. Tick-by-tick requests keep TWS's spacing: it accepts
// one per instrument within 15 s and refuses the next.
//
// Part of the router: every call comes with the router's lock held, and a request
// that waits for its spacing takes that lock before it goes out.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnholt::ibkr {

struct Route;  // the router's record of one open request

// TWS's 15 s, and one second more for the time a request takes to reach it.
inline constexpr std::chrono::seconds tick_by_tick_request_spacing{16};

class Resubscriber {
public:
    using SendFn = std::function<void(std::string frame)>;

    // The clock and the delayed call behind the spacing; by default (members left
    // empty) the steady clock and a timer on the router's executor. `call_after` is
    // called with the router's lock held and must only store or schedule the function.
    struct Pacing {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> call_after;
    };

    // `router_mutex` is the lock a delayed request takes; `send` is the router's.
    Resubscriber(boost::asio::any_io_executor ex, std::mutex& router_mutex, SendFn send);
    ~Resubscriber();
    Resubscriber(const Resubscriber&) = delete;
    Resubscriber& operator=(const Resubscriber&) = delete;

    void set_pacing(Pacing pacing);

    // Sends the route's request now; a tick-by-tick one starts the spacing of its instrument.
    void send(Route& route);

    // 1101: cancels every route of `routes` that TWS still serves and requests it again
    // under the next id from `next_id`, re-keyed in `routes`; tick-by-tick waits when
    // TWS's spacing asks for it. Returns the routes asked again. `router` is kept
    // alive while a delayed request is sent.
    std::vector<std::shared_ptr<Route>> request_again(std::unordered_map<int32_t, std::shared_ptr<Route>>& routes,
                                                      int32_t& next_id, std::weak_ptr<const void> router);

    // The connection ended: nothing waiting is sent any more.
    void stop();

private:
    void send_when_allowed(const std::shared_ptr<Route>& route, const std::weak_ptr<const void>& router);
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;

    boost::asio::any_io_executor ex_;
    std::mutex& router_mutex_;
    SendFn send_;
    Pacing pacing_;
    bool stopped_ = false;
    std::map<std::string, std::chrono::steady_clock::time_point> tick_by_tick_sent_;  // by instrument
    std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;                  // the default call_after
};

}  // namespace varnholt::ibkr

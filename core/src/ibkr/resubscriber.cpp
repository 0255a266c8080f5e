#include "varnholt/ibkr/resubscriber.hpp"

#include "route.hpp"
#include "varnholt/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>

namespace varnholt::ibkr {

namespace {

// TWS allows one tick-by-tick request per instrument within 15 s, so requests are keyed by it.
std::string instrument_key(const Contract& c) {
    return fmt::format("{}|{}|{}|{}|{}|{}", c.con_id, c.symbol, c.sec_type, c.exchange, c.primary_exchange, c.currency);
}

}  // namespace

Resubscriber::Resubscriber(boost::asio::any_io_executor ex, std::mutex& router_mutex, SendFn send)
    : ex_(std::move(ex)), router_mutex_(router_mutex), send_(std::move(send)) {}

// A pending re-request must not keep the executor busy.
Resubscriber::~Resubscriber() { stop(); }

void Resubscriber::set_pacing(Pacing pacing) { pacing_ = std::move(pacing); }

void Resubscriber::stop() {
    stopped_ = true;
    for (auto& timer : timers_) timer->cancel();
    timers_.clear();
}

std::chrono::steady_clock::time_point Resubscriber::now() const {
    return pacing_.now ? pacing_.now() : std::chrono::steady_clock::now();
}

void Resubscriber::send(Route& route) {
    if (route.is<TickByTickRequest>()) tick_by_tick_sent_[instrument_key(route.contract)] = now();
    send_(request_frame(route));
}

std::vector<std::shared_ptr<Route>> Resubscriber::request_again(Routes& routes, int32_t& next_id,
                                                                std::weak_ptr<const void> router) {
    // A request TWS ended itself stays ended, and one still waiting for its spacing is
    // sent when allowed anyway. Contract details are an answer, not a stream.
    std::vector<std::shared_ptr<Route>> again;
    for (auto& [id, route] : routes) {
        if (!route->is<ContractDetailsRequest>() && !route->ended_at_tws && !route->waiting_to_send) {
            again.push_back(route);
        }
    }
    for (auto& route : again) {
        // The cancel at the old id is harmless if TWS already forgot it, and frees a depth slot if not.
        routes.erase(route->req_id);
        send_(cancel_frame(*route));
        route->req_id = next_id++;
        routes[route->req_id] = route;
        send_when_allowed(route, router);
    }
    if (!again.empty()) log::ibkr().warn("Re-requested {} TWS subscription(s) after data loss (1101)", again.size());
    return again;
}

void Resubscriber::send_when_allowed(const std::shared_ptr<Route>& route, const std::weak_ptr<const void>& router) {
    // Only tick-by-tick is spaced; the rest goes out at once.
    std::chrono::steady_clock::duration wait{0};
    if (route->is<TickByTickRequest>()) {
        if (auto it = tick_by_tick_sent_.find(instrument_key(route->contract)); it != tick_by_tick_sent_.end()) {
            wait = it->second + tick_by_tick_request_spacing - now();
        }
    }
    if (wait <= std::chrono::steady_clock::duration::zero()) {
        send(*route);
        return;
    }
    route->waiting_to_send = true;
    log::ibkr().warn("Tick-by-tick request for {} waits {} ms: TWS allows one per instrument within 15 s",
                     route->contract.symbol, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    // `this` lives as long as the router, which `router` tells.
    const int32_t id = route->req_id;
    auto fire = [this, router, route, id] {
        const auto alive = router.lock();
        if (!alive) return;
        std::lock_guard lock(router_mutex_);
        // Cancelled, closed or moved on (another 1101) meanwhile: nothing to send.
        if (stopped_ || !route->open || !route->waiting_to_send || route->req_id != id) return;
        route->waiting_to_send = false;
        send(*route);
    };
    if (pacing_.call_after) {
        pacing_.call_after(wait, std::move(fire));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ex_, wait);
    timers_.push_back(timer);
    timer->async_wait([this, router, timer, fire = std::move(fire)](const boost::system::error_code& ec) {
        const auto alive = router.lock();
        if (!alive) return;
        {
            std::lock_guard lock(router_mutex_);
            std::erase(timers_, timer);
        }
        if (!ec) fire();
    });
}

}  // namespace varnholt::ibkr

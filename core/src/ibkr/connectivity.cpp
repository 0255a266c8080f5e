#include "varnholt/ibkr/connectivity.hpp"

#include <algorithm>
#include <string_view>

namespace varnholt::ibkr {

namespace {

// Farm notices end in ":<farm name>", e.g. "Market data farm connection is broken:usfarm".
std::string farm_of(const std::string& message) {
    const auto colon = message.rfind(':');
    return colon == std::string::npos ? std::string{} : message.substr(colon + 1);
}

// The "broken" code each "OK" code restores.
std::optional<std::int32_t> restores(std::int32_t code) {
    switch (code) {
        case 2104: return 2103;  // market data farm
        case 2106: return 2105;  // historical data farm
        case 2158: return 2157;  // security-definition farm
        default: return std::nullopt;
    }
}

}  // namespace

const char* to_string(Connectivity::State state) {
    switch (state) {
        case Connectivity::State::ok: return "ok";
        case Connectivity::State::degraded: return "degraded";
        case Connectivity::State::lost: return "lost";
    }
    return "ok";
}

Connectivity ConnectivityTracker::overall() const {
    if (lost_) {
        return {Connectivity::State::lost, lost_->first, lost_->second};
    }
    if (!farms_down_.empty()) {
        const auto& last = farms_down_.back();
        return {Connectivity::State::degraded, last.code, last.message};
    }
    return {};
}

std::optional<Connectivity> ConnectivityTracker::on_notice(std::int32_t code, const std::string& message) {
    switch (code) {
        case 1100:  // IB unreachable from TWS
        case 2110:  // TWS to server broken, restored automatically
            lost_ = std::pair{code, message};
            break;
        case 1101:
        case 1102:
            lost_.reset();
            break;
        case 2103:
        case 2105:
        case 2157: {
            const std::string farm = farm_of(message);
            const bool known = std::any_of(farms_down_.begin(), farms_down_.end(),
                                           [&](const Problem& p) { return p.code == code && p.farm == farm; });
            if (!known) farms_down_.push_back({code, farm, message});
            break;
        }
        default: {
            const auto broken = restores(code);
            if (!broken) return std::nullopt;
            // An OK names its farm; one without a name restores every farm of its kind.
            const std::string farm = farm_of(message);
            std::erase_if(farms_down_, [&](const Problem& p) {
                return p.code == *broken && (farm.empty() || p.farm.empty() || p.farm == farm);
            });
            break;
        }
    }
    Connectivity next = overall();
    if (next.state == current_.state && next.code == current_.code && next.message == current_.message) {
        return std::nullopt;
    }
    current_ = next;
    return next;
}

}  // namespace varnholt::ibkr

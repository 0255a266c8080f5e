#include "varnholt/alerts/luld_approach.hpp"

namespace varnholt::alerts {

namespace {

// Moving back out to this many times the alert distance arms a limit again.
constexpr double rearm_factor = 1.5;

}  // namespace

LuldApproach::LuldApproach(double percent) : percent_(percent), fraction_(percent / 100.0) {}

void LuldApproach::reset() noexcept {
    band_.reset();
    near_up_ = false;
    near_down_ = false;
}

LuldApproach::Reached LuldApproach::on_trade(double price) noexcept {
    Reached reached;
    if (!band_) {
        return reached;
    }
    // Distances as a fraction of the limit's price; past the limit counts as near.
    const auto follow = [&](double distance, double limit, bool& near) {
        if (!near && distance <= fraction_ * limit) {
            near = true;
            return true;
        }
        if (near && distance > rearm_factor * fraction_ * limit) {
            near = false;
        }
        return false;
    };
    reached.up = follow(band_->limit_up - price, band_->limit_up, near_up_);
    reached.down = follow(price - band_->limit_down, band_->limit_down, near_down_);
    return reached;
}

}  // namespace varnholt::alerts

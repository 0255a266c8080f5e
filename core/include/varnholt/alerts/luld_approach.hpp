#pragma once
// The last trade coming close to a limit of the LULD band: within `percent`
// percent of the limit's price. Each limit alerts once per approach and is
// armed again only after the price has moved back out by half that distance
// again (to 1.5 times it), so a price hovering at the edge alerts once.
#include <optional>

namespace varnholt::alerts {

struct BandLimits {
    double limit_down = 0.0;
    double limit_up = 0.0;
};

class LuldApproach {
public:
    explicit LuldApproach(double percent);

    // The newest band, or none (feed gone). Arming is kept across bands: the
    // feed resends the band every few seconds with slightly moved limits.
    void set_band(std::optional<BandLimits> band) noexcept { band_ = band; }
    [[nodiscard]] const std::optional<BandLimits>& band() const noexcept { return band_; }
    // A new session: both limits armed, no band.
    void reset() noexcept;

    struct Reached {
        bool up = false;
        bool down = false;
    };
    Reached on_trade(double price) noexcept;

    // As given, for the alert's text (the fraction would print 0.9 as 0.9000000000000001).
    [[nodiscard]] double percent() const noexcept { return percent_; }

private:
    double percent_;
    double fraction_;
    std::optional<BandLimits> band_;
    bool near_up_ = false;
    bool near_down_ = false;
};

}  // namespace varnholt::alerts

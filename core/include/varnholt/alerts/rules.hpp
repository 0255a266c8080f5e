#pragma once
// What the trader is alerted to, for the symbol of the running session: a
// price level reached (price_levels.hpp), a halt or LULD pause starting or
// ending, the last trade near a LULD limit (luld_approach.hpp), a print of at
// least a set size, and the TWS connection or TWS's own link lost and restored.
// Pure logic: no threads, no clock (times are handed in), one owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/alerts/alert.hpp"
#include "varnholt/alerts/luld_approach.hpp"
#include "varnholt/alerts/price_levels.hpp"
#include "varnholt/alerts/throttle.hpp"

namespace varnholt::alerts {

struct RulesConfig {
    double luld_percent = 1.0;                 // near a LULD limit within this many percent
    std::optional<std::int64_t> print_shares;  // a print of at least this many shares (none: off)
};

class Rules {
public:
    explicit Rules(RulesConfig config);

    // A session starts for `symbol`. A new symbol clears the levels (true when
    // there were any); the same symbol again keeps them and its last trade, so a
    // level the price went through meanwhile fires on the first trade. Halt and
    // the LULD band start afresh; the connection's state is kept, so a loss is
    // followed by its restore.
    bool start(const std::string& symbol);
    [[nodiscard]] const std::string& symbol() const noexcept { return symbol_; }

    PriceLevels::Toggle toggle_level(double price) { return levels_.toggle(price); }
    [[nodiscard]] const std::vector<double>& levels() const noexcept { return levels_.levels(); }

    // A trade (`time_text` "HH:MM:SS" UTC as TWS gave it). Appends its alerts
    // to `out`; true when levels fired (the set changed).
    bool on_trade(double price, std::int64_t size, std::string_view time_text, std::int64_t now_ms,
                  std::vector<Alert>& out);
    void on_band(std::optional<BandLimits> band) noexcept { luld_.set_band(band); }
    // The halt state: `what` names it while halted ("HALTED", "PAUSED (LULD)").
    // A start, an end and a change of what it is each alert once.
    void on_halt(bool halted, std::string_view what, std::int64_t now_ms, std::vector<Alert>& out);
    // TWS's own link to IB or a data farm went down (the amber state) or came
    // back; `message` is TWS's text.
    void on_tws_link(bool down, std::string_view message, std::int64_t now_ms, std::vector<Alert>& out);
    // The TWS connection broke (`reason` as the window shows it), and the next
    // session that connects.
    void on_connection_lost(std::string_view reason, std::int64_t now_ms, std::vector<Alert>& out);
    void on_connected(std::int64_t now_ms, std::vector<Alert>& out);

    // One alert for a burst the throttle held: the newest alert of it, its body
    // led by how many there were ("5 prints of 10,000+ shares").
    [[nodiscard]] Alert summarize(const Burst& burst) const;

private:
    Alert make(Kind kind, Sound sound, std::string body, std::int64_t now_ms) const;

    RulesConfig config_;
    std::string symbol_;
    PriceLevels levels_;
    LuldApproach luld_;
    std::vector<double> fired_;  // reused: a trade allocates nothing unless a level fires
    bool halted_ = false;
    std::string halt_what_;
    bool link_down_ = false;
    bool connection_lost_ = false;
};

// "14:30:05 UTC" of a time in ms since the epoch.
std::string format_utc_time(std::int64_t ms);

}  // namespace varnholt::alerts

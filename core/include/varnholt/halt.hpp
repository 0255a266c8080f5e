#pragma once
// Trading halts as TWS reports them for one stock. Two lines of a session say
// so: tick-by-tick trades carry a halt mark (a 0/0 trade with pastLimit, then a
// 0/0 resume), and market data carries the halted tick (49), which also says
// what kind of halt it is. Plain values, no locking: the owner serialises.
#include <cstdint>
#include <string_view>

namespace varnholt {

// none: trading runs. halted: a general halt (regulatory, news pending), or a
// halt mark of unknown kind. paused: a volatility halt, the LULD pause.
enum class HaltKind : std::uint8_t { none, halted, paused };

// "none", "halted", "paused": the words the page and the logs use.
std::string_view to_string(HaltKind kind) noexcept;

// The halt both sources make together. The halted tick names the kind, so it
// wins over a halt mark. Either source's word that trading runs ends every halt:
// the halted tick's 0, and the trades' resume after their halt mark (TWS sends
// the tick's 0 only for contracts in one of its watchlists, so a halt that the
// tick began may never see it). A trade ends nothing.
class HaltTracker {
public:
    // A halt mark (true) or its resume (false) from the trades.
    void on_trade_mark(bool halted) noexcept {
        marked_ = halted;
        if (!halted) ticked_ = HaltKind::none;
    }
    // The halted tick's word: none ends every halt.
    void on_halted_tick(HaltKind kind) noexcept {
        ticked_ = kind;
        if (kind == HaltKind::none) marked_ = false;
    }
    void reset() noexcept { *this = HaltTracker{}; }

    [[nodiscard]] HaltKind kind() const noexcept {
        if (ticked_ != HaltKind::none) return ticked_;
        return marked_ ? HaltKind::halted : HaltKind::none;
    }

private:
    bool marked_ = false;
    HaltKind ticked_ = HaltKind::none;
};

}  // namespace varnholt

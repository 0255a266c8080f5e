#pragma once
// The running session's trading halt, read by any task at any time and
// changed only through apply_halt (session_halt.hpp).
#include <atomic>
#include <cstdint>
#include <mutex>

#include "varnholt/halt.hpp"

namespace varnholt::gui {

// What moved the halt: TWS on one of the session's lines, or the session's end.
struct HaltSignal {
    enum class Source : std::uint8_t {
        trade_mark,   // tick-by-tick's 0/0 halt mark (kind halted) or its resume (none)
        halted_tick,  // market data's halted tick: its kind
        session_end,  // the session stopped: none, with no word from TWS
    };
    Source source = Source::halted_tick;
    HaltKind kind = HaltKind::none;
};

struct HaltChange {
    HaltKind from = HaltKind::none;
    HaltKind to = HaltKind::none;
    HaltSignal::Source source = HaltSignal::Source::halted_tick;
};

class HaltState {
public:
    // Any thread, lock-free.
    [[nodiscard]] HaltKind kind() const noexcept { return kind_.load(); }
    [[nodiscard]] bool halted() const noexcept { return kind() != HaltKind::none; }

    // Applies the signal; when the kind changed, calls on_change(HaltChange)
    // still under the lock, so listeners see the changes in the order they were
    // made although the trades and market-data tasks run at once. on_change
    // must not block (it logs and queues events).
    template <class OnChange>
    void apply(const HaltSignal& signal, OnChange&& on_change) {
        std::lock_guard lock(mutex_);
        const HaltKind from = tracker_.kind();
        switch (signal.source) {
            case HaltSignal::Source::trade_mark:
                tracker_.on_trade_mark(signal.kind != HaltKind::none);
                break;
            case HaltSignal::Source::halted_tick:
                tracker_.on_halted_tick(signal.kind);
                break;
            case HaltSignal::Source::session_end:
                tracker_.reset();
                break;
        }
        const HaltKind to = tracker_.kind();
        if (to == from) return;
        kind_.store(to);
        on_change(HaltChange{from, to, signal.source});
    }

private:
    std::mutex mutex_;
    HaltTracker tracker_;
    std::atomic<HaltKind> kind_{HaltKind::none};
};

}  // namespace varnholt::gui

// The halt made of TWS's two words on it: the trades' halt marks and market
// data's halted tick, step by step.
#include <gtest/gtest.h>

#include <functional>

#include "varnholt/halt.hpp"

namespace varnholt {
namespace {

// One tracker runs through every step, so each expected kind depends on the rows above it;
// inserting or moving a row changes what the later ones start from. After a halt mark and then a
// paused tick, for example, a single mark(false) must give none, not fall back to halted.
TEST(HaltTracker, TheTickNamesTheKindAndEitherWordThatTradingRunsEndsEveryHalt) {
    struct Step {
        const char* name;
        std::function<void(HaltTracker&)> act;
        HaltKind want;
    };
    // Both helpers return closures that copy their argument, so a table row can still act after
    // the helper has returned.
    const auto mark = [](bool on) { return [on](HaltTracker& t) { t.on_trade_mark(on); }; };
    const auto tick = [](HaltKind k) { return [k](HaltTracker& t) { t.on_halted_tick(k); }; };
    const Step steps[] = {
        {"a halt mark: a halt of unknown kind", mark(true), HaltKind::halted},
        {"the tick names it a pause", tick(HaltKind::paused), HaltKind::paused},
        {"the mark's resume ends the pause too", mark(false), HaltKind::none},
        {"the tick's 1: halted", tick(HaltKind::halted), HaltKind::halted},
        {"a mark while the tick's halt runs", mark(true), HaltKind::halted},
        {"its resume ends the tick's halt, whose 0 may never come", mark(false), HaltKind::none},
        {"the tick's 1 again", tick(HaltKind::halted), HaltKind::halted},
        {"the tick's 0 ends it", tick(HaltKind::none), HaltKind::none},
        {"marked again", mark(true), HaltKind::halted},
        {"the tick's 0 ends the mark's halt too", tick(HaltKind::none), HaltKind::none},
        {"paused by the tick", tick(HaltKind::paused), HaltKind::paused},
        {"a new session: none", [](HaltTracker& t) { t.reset(); }, HaltKind::none},
        {"a mark's resume alone: nothing", mark(false), HaltKind::none},
    };
    // Before either word arrives the kind must already be none.
    HaltTracker tracker;
    EXPECT_EQ(tracker.kind(), HaltKind::none);
    for (const auto& step : steps) {
        // The expectation below doesn't stop the loop, so one wrong step can make later ones fail
        // too; the first step named is the one to look at.
        SCOPED_TRACE(step.name);
        step.act(tracker);
        EXPECT_EQ(tracker.kind(), step.want);
    }
}

TEST(HaltTracker, KindNames) {
    EXPECT_EQ(to_string(HaltKind::none), "none");
    EXPECT_EQ(to_string(HaltKind::halted), "halted");
    EXPECT_EQ(to_string(HaltKind::paused), "paused");
}

}  // namespace
}  // namespace varnholt

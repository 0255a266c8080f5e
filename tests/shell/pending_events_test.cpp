// What waits for the page while it is down stays bounded and keeps what a new
// page needs, in the order it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnholt_shell/pending_events.hpp"

namespace varnholt::shell {
namespace {

// The limits are small so that a few pushes overflow them. A name in none of the three lists, such
// as "session-starting", falls under `others_kept`, so two of those are kept at most, counted
// together across their names.
PendingEventsPolicy policy() {
    PendingEventsPolicy p;
    p.latest_only = {"depth-update", "connection-status"};
    p.newest_only = {"trade-update"};
    p.newest_kept = 3;
    p.dropped_while_down = {"map-column"};
    p.others_kept = 2;
    return p;
}

// Empties the queue it is given, so a test checks sizes before calling it. Joining name and
// payload lets one vector comparison cover kinds, values and order.
std::vector<std::string> drain(PendingEvents& events) {
    std::vector<std::string> out;
    while (!events.empty()) {
        auto [name, json] = events.take_front();
        out.push_back(name + ":" + json);
    }
    return out;
}

void push_all(PendingEvents& events, const std::vector<std::pair<std::string, std::string>>& list) {
    for (const auto& [name, json] : list) {
        events.push(name, json);
    }
}

// A new queue starts with the page down, so the limits apply until `set_page_down(false)`. After
// that nothing is dropped: 10 rounds of 3 events give 30, though the policy would keep only 3
// trades, one depth update and no map columns.
TEST(PendingEvents, PassesEverythingInOrderWhileThePageIsUp) {
    PendingEvents events(policy());
    events.set_page_down(false);
    for (int i = 0; i < 10; ++i) {
        events.push("trade-update", std::to_string(i));
        events.push("depth-update", std::to_string(i));
        events.push("map-column", std::to_string(i));
    }
    EXPECT_EQ(events.size(), 30u);
    EXPECT_EQ(events.front().first, "trade-update");
}

TEST(PendingEvents, KeepsWhatANewPageNeedsWhileThePageIsDown) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pushed;
        std::vector<std::string> kept;
    };
    // A latest-only event moves to the place of its newest push instead of keeping its old slot.
    // In the second case the AAPL ladder is dropped and the MSFT one lands behind
    // "session-starting", so a page never gets a ladder ahead of the session event that preceded
    // it.
    const std::vector<Case> cases = {
        {"the newest trades, in order",
         {{"trade-update", "1"}, {"trade-update", "2"}, {"trade-update", "3"}, {"trade-update", "4"},
          {"trade-update", "5"}},
         {"trade-update:3", "trade-update:4", "trade-update:5"}},
        {"the latest ladder after what came before it",
         {{"depth-update", "AAPL"}, {"session-starting", "MSFT"}, {"depth-update", "MSFT"}},
         {"session-starting:MSFT", "depth-update:MSFT"}},
        {"one latest per kind",
         {{"depth-update", "1"}, {"connection-status", "a"}, {"depth-update", "2"}, {"connection-status", "b"}},
         {"depth-update:2", "connection-status:b"}},
        {"map columns are asked for again, not kept", {{"map-column", "1"}, {"trade-update", "1"}}, {"trade-update:1"}},
        {"the newest of the rest",
         {{"session-starting", "A"}, {"stream-status", "x"}, {"session-error", "e"}},
         {"stream-status:x", "session-error:e"}},
    };
    for (const auto& c : cases) {
        PendingEvents events(policy());  // down until the first page is ready
        push_all(events, c.pushed);
        EXPECT_EQ(drain(events), c.kept) << c.name;
    }
}

TEST(PendingEvents, GoingDownBoundsWhatIsAlreadyQueued) {
    PendingEvents events(policy());
    events.set_page_down(false);
    for (int i = 0; i < 100; ++i) {
        events.push("trade-update", std::to_string(i));
        events.push("depth-update", std::to_string(i));
    }
    // The switch itself trims the backlog, with no further push needed: 200 queued events shrink
    // to trades 97 to 99 and the one depth update, which stays last because it was pushed after
    // trade 99.
    events.set_page_down(true);
    EXPECT_EQ(drain(events),
              (std::vector<std::string>{"trade-update:97", "trade-update:98", "trade-update:99", "depth-update:99"}));
}

TEST(PendingEvents, StaysBoundedAcrossTakesWhileDown) {
    PendingEvents events(policy());
    for (int i = 0; i < 1000; ++i) {
        events.push("trade-update", std::to_string(i));
        // The push just before guarantees there is something to take. The last take is at 994, so
        // 995 to 999 refill the queue to its limit and 999 is still in it at the end.
        if (i % 7 == 0) {
            (void)events.take_front();
        }
    }
    EXPECT_LE(events.size(), 3u);
    EXPECT_EQ(drain(events).back(), "trade-update:999");
}

// Abandoning is final: it clears what is queued, and later pushes are discarded even after the
// page is reported up again.
TEST(PendingEvents, KeepsNothingOnceThePageIsGoneForGood) {
    PendingEvents events(policy());
    events.push("depth-update", "1");
    events.abandon();
    EXPECT_TRUE(events.empty());
    events.push("depth-update", "2");
    events.set_page_down(false);
    events.push("trade-update", "3");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(events.abandoned());
}

}  // namespace
}  // namespace varnholt::shell

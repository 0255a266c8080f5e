#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/async/mutex.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/async/watch.hpp"

namespace varnholt::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
    return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

// As a task of the program: on its own strand, so the branches of a `||`
// inside never run on two threads at once.
template <class T>
T run_as_task(Runtime& rt, asio::awaitable<T> work) {
    std::optional<T> result;
    auto body = [](asio::awaitable<T> w, std::optional<T>& out) -> asio::awaitable<void> { out = co_await std::move(w); };
    const auto handle = spawn(rt.executor(), body(std::move(work), result));
    run_on(rt, handle.join());
    return std::move(*result);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Work a runtime thread queues stays with it, but the runtime must stay
// multi-threaded: while one thread is held (a blocking call into the GTK
// thread, say), work from outside and the timers it waits on still run.
TEST(Runtime, AHeldThreadLeavesTheOtherForOutsideWorkAndTimers) {
    Runtime rt(2);
    std::promise<void> holding;
    std::promise<void> release;
    asio::post(rt.executor(), [&, released = release.get_future()] {
        holding.set_value();
        released.wait_for(10s);
    });
    holding.get_future().wait();
    auto timed = asio::co_spawn(rt.executor(), sleep_for(10ms), asio::use_future);
    EXPECT_EQ(timed.wait_for(5s), std::future_status::ready);
    release.set_value();
}

// A wait that loses a `||` race is cancelled; a ring after that and before
// the next wait must still be kept for it (a lost ring leaves a waiter asleep
// with work queued).
TEST(Bell, ARingAfterALostRaceIsKeptForTheNextWait) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    Bell bell(rt.executor());
    const auto next_wait_wakes = run_as_task(rt, [](Bell& b) -> asio::awaitable<bool> {
        for (int round = 0; round < 3; ++round) {
            const auto lost = co_await (b.wait_or_cancelled() || sleep_for(1ms));
            if (lost.index() != 1) co_return false;
            b.ring();
            const auto woke = co_await (b.wait_or_cancelled() || sleep_for(5s));
            if (woke.index() != 0) co_return false;
        }
        co_return true;
    }(bell));
    EXPECT_TRUE(next_wait_wakes);
}

TEST(Channel, ReceiverDrainsEverythingSentBeforeTheSenderWent) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 4);
    auto producer = [](Sender<int> out) -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(co_await out.send(i));  // waits while full; never drops
        }
    };
    auto done = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    auto consumer = [](Receiver<int> in) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await in.receive()) {
            got.push_back(*v);
            if (got.size() % 100 == 0) {
                co_await sleep_for(1ms);  // a slow consumer makes the producer wait
            }
        }
        co_return got;
    };
    const auto got = run_as_task(rt, consumer(std::move(rx)));
    done.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

TEST(Channel, FullChannelMakesTheProducerWaitUntilOneIsTaken) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 2);
    std::atomic<int> sent{0};
    auto producer = [&sent](Sender<int> out) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            co_await out.send(i);
            ++sent;
        }
    };
    auto done = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    // Two fit; the third send waits for room, so the producer cannot finish.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (sent.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(sent.load(), 2);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(sent.load(), 2);
    int v = -1;
    EXPECT_EQ(rx.try_receive(v), TryReceive::item);
    EXPECT_EQ(v, 0);
    done.get();
    EXPECT_EQ(sent.load(), 3);
    EXPECT_EQ(rx.try_receive(v), TryReceive::item);
    EXPECT_EQ(rx.try_receive(v), TryReceive::item);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rx.try_receive(v), TryReceive::closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneEvenWhileWaiting) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 1);
    auto producer = [](Sender<int> out) -> asio::awaitable<int> {
        int accepted = 0;
        while (co_await out.send(accepted)) {
            ++accepted;
        }
        co_return accepted;
    };
    auto result = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    // The first value fills the channel; the producer then waits for room.
    while (rx.size() < 1) std::this_thread::sleep_for(1ms);
    rx.close();
    EXPECT_EQ(result.get(), 1);
}

TEST(Channel, LosingARaceNeverLosesARecord) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 1000);
    auto producer = [](Sender<int> out) -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
            co_await out.send(i);
        }
    };
    auto done = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    auto consumer = [](Receiver<int> in) -> asio::awaitable<int> {
        int expected = 0;
        for (;;) {
            int v = 0;
            switch (in.try_receive(v)) {
                case TryReceive::item:
                    if (v != expected) co_return -1;
                    ++expected;
                    continue;
                case TryReceive::closed:
                    co_return expected;
                case TryReceive::empty:
                    break;
            }
            // Race readiness against a short timer, as the depth task does.
            co_await (in.wait_ready() || sleep_for(0ms));
        }
    };
    EXPECT_EQ(run_as_task(rt, consumer(std::move(rx))), 2000);
    done.get();
}

TEST(Channel, RunsKeepOrderAndCapacityAndStopWhenTheReceiverGoes) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 16);
    // Runs longer than the capacity: the sender waits for room part-way.
    auto producer = [](Sender<int> out) -> asio::awaitable<void> {
        std::vector<int> run;
        for (int i = 0; i < 1000;) {
            run.clear();
            for (int k = 0; k < 37 && i < 1000; ++k) run.push_back(i++);
            EXPECT_TRUE(co_await out.send_all(run));
        }
    };
    auto done = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    auto consumer = [](Receiver<int> in) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            const auto before = got.size();
            const auto polled = in.try_receive_some(got, 10);
            if (polled == TryReceive::closed) co_return got;
            EXPECT_LE(got.size() - before, 10u);
            EXPECT_LE(in.size(), 16u);
            if (polled == TryReceive::empty) co_await (in.wait_ready() || sleep_for(1ms));
        }
    };
    const auto got = run_as_task(rt, consumer(std::move(rx)));
    done.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    }

    // A receiver that goes while the sender waits for room ends the run: false, nothing more queued.
    auto [tx2, rx2] = make_channel<int>(rt.executor(), 4);
    auto blocked = [](Sender<int> out) -> asio::awaitable<bool> {
        std::vector<int> run(10, 7);
        co_return co_await out.send_all(run);
    };
    auto result = asio::co_spawn(rt.executor(), blocked(std::move(tx2)), asio::use_future);
    while (rx2.size() < 4) std::this_thread::sleep_for(1ms);
    rx2.close();
    EXPECT_FALSE(result.get());
}

TEST(Watch, ChangesAndCloseWakeEveryReceiver) {
    Runtime rt(2);
    auto [tx, rx] = make_watch<bool>(rt.executor(), false);
    auto rx2 = tx.subscribe();
    std::atomic<int> changes_seen{0};
    auto waiter = [&changes_seen](WatchReceiver<bool> r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (co_await r.changed()) {
            seen.push_back(r.borrow() ? 1 : 0);
            ++changes_seen;
        }
        co_return seen;
    };
    auto f1 = asio::co_spawn(rt.executor(), waiter(std::move(rx)), asio::use_future);
    auto f2 = asio::co_spawn(rt.executor(), waiter(std::move(rx2)), asio::use_future);
    tx.send(true);
    // Closing only after both saw the change: the close must wake them, not replace it.
    while (changes_seen.load() < 2) std::this_thread::sleep_for(1ms);
    tx.close();
    for (auto* f : {&f1, &f2}) {
        const auto seen = f->get();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1);
    }
}

TEST(Task, AbortEndsAWaitingTaskAndJoinReturns) {
    Runtime rt(2);
    std::atomic<bool> reached_end{false};
    auto handle = spawn(rt.executor(), [](std::atomic<bool>& flag) -> asio::awaitable<void> {
        co_await sleep_for(1h);
        flag = true;
    }(reached_end));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handle.finished());
    handle.abort();
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(handle.finished());
    EXPECT_FALSE(reached_end.load());
    handle.abort();  // harmless once finished
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(handle));
}

TEST(Task, AbortEndsATaskThatRacesReadinessWaitsInALoop) {
    // A readiness wait that is cancelled returns quietly (a lost race is no
    // error), so an aborted loop must still end at its next wait.
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 4);
    auto [stop_tx, stop_rx] = make_watch<bool>(rt.executor(), false);
    std::atomic<int> rounds{0};
    auto handle = spawn(rt.executor(), [](Receiver<int> in, WatchReceiver<bool> stop,
                                          std::atomic<int>& count) -> asio::awaitable<void> {
        for (;;) {
            int v = 0;
            while (in.try_receive(v) == TryReceive::item) {
            }
            ++count;
            co_await (in.wait_ready() || stop.wait_ready());
        }
    }(std::move(rx), std::move(stop_rx), rounds));
    // Send only once the task is in its first wait, or it takes the record in
    // its first round and never starts a second.
    while (rounds.load() < 1) std::this_thread::sleep_for(1ms);
    run_on(rt, [](Sender<int>& out) -> asio::awaitable<void> { co_await out.send(1); }(tx));
    while (rounds.load() < 2) std::this_thread::sleep_for(1ms);
    handle.abort();
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(handle.finished());
}

TEST(Task, JoinWaitsForNaturalEnd) {
    Runtime rt(2);
    auto handle = spawn(rt.executor(), sleep_for(30ms));
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(handle.finished());
}

TEST(AsyncMutex, SerialisesHoldersAcrossSuspension) {
    Runtime rt(2);
    AsyncMutex<int> counter(rt.executor(), 0);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    auto worker = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await counter.lock();
            const int now = ++inside;
            max_inside = std::max(max_inside.load(), now);
            const int before = *guard;
            co_await sleep_for(0ms);  // suspend while holding the lock
            *guard = before + 1;
            --inside;
        }
    };
    std::vector<std::future<void>> all;
    for (int w = 0; w < 4; ++w) {
        all.push_back(asio::co_spawn(rt.executor(), worker(), asio::use_future));
    }
    for (auto& f : all) f.get();
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<int> { co_return *(co_await counter.lock()); }()), 200);
}

TEST(AsyncMutex, AbortedWaiterDoesNotTakeTheLock) {
    Runtime rt(2);
    AsyncMutex<int> m(rt.executor(), 0);
    std::promise<void> locked;
    // Named lambdas: a coroutine reads its captures through the closure, which
    // must outlive it.
    auto hold = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        locked.set_value();
        co_await sleep_for(1h);
    };
    auto take = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 99;
    };
    auto holder = spawn(rt.executor(), hold());
    locked.get_future().wait();
    auto waiter = spawn(rt.executor(), take());
    std::this_thread::sleep_for(20ms);
    waiter.abort();
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(waiter));
    holder.abort();  // unwinding releases the lock
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(holder));
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<int> { co_return *(co_await m.lock()); }()), 0);
}

}  // namespace
}  // namespace varnholt::async

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/async/drain.hpp"
#include "varnholt/async/mutex.hpp"
#include "varnholt/async/queue.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/async/watch.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace varnholt::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using varnholt::testing::eventually;
using varnholt::testing::get_within;

// Every wait on the runtime has a deadline: a hang fails with a message.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
    return get_within(asio::co_spawn(rt.executor(), std::move(work), asio::use_future), "the awaited work");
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
    get_within(holding.get_future(), "the held thread");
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
    get_within(done, "the producer");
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
    ASSERT_TRUE(eventually([&] { return sent.load() >= 2; }));
    ASSERT_EQ(sent.load(), 2);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(sent.load(), 2);
    int v = -1;
    EXPECT_EQ(rx.try_receive(v), TryReceive::item);
    EXPECT_EQ(v, 0);
    get_within(done, "the producer");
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
    ASSERT_TRUE(eventually([&] { return rx.size() >= 1; }));
    rx.close();
    EXPECT_EQ(get_within(result, "the waiting producer"), 1);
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
    get_within(done, "the producer");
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
    get_within(done, "the producer");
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
    ASSERT_TRUE(eventually([&] { return rx2.size() >= 4; }));
    rx2.close();
    EXPECT_FALSE(get_within(result, "the waiting producer"));
}

// What a queue yields after a sequence of pushes and an ending, without any
// waiting: the close semantics in one table.
TEST(Queue, PushesAndEndingsWithoutWaiting) {
    enum class Ending { none, close, discard };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<int> pushes;
        Ending ending;
        std::vector<std::size_t> want_push_results;  // queue length after each push, 0 = refused
        std::size_t want_push_after_ending;
        std::vector<int> want_items;
        TryReceive want_last;
    };
    const Case cases[] = {
        {"open, unbounded", Queue<int>::unbounded, {1, 2, 3}, Ending::none, {1, 2, 3}, 4, {1, 2, 3, 99},
         TryReceive::empty},
        {"open, bounded refuses when full", 2, {1, 2, 3}, Ending::none, {1, 2, 0}, 0, {1, 2}, TryReceive::empty},
        {"capacity 0 holds one", 0, {1, 2}, Ending::none, {1, 0}, 0, {1}, TryReceive::empty},
        {"closed: queued items still come, then the end", 4, {1, 2}, Ending::close, {1, 2}, 0, {1, 2},
         TryReceive::closed},
        {"closed empty: the end at once", 4, {}, Ending::close, {}, 0, {}, TryReceive::closed},
        {"discarded: queued items dropped", 4, {1, 2}, Ending::discard, {1, 2}, 0, {}, TryReceive::closed},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Queue<int> q(io.get_executor(), c.capacity);
        std::vector<std::size_t> results;
        for (int v : c.pushes) results.push_back(q.try_push(v));
        EXPECT_EQ(results, c.want_push_results);
        if (c.ending == Ending::close) q.close();
        if (c.ending == Ending::discard) q.discard();
        EXPECT_EQ(q.try_push(99), c.want_push_after_ending);
        EXPECT_EQ(q.size(), c.want_items.size());
        std::vector<int> got;
        int v = 0;
        TryReceive last{};
        while ((last = q.try_pop(v)) == TryReceive::item) got.push_back(v);
        EXPECT_EQ(got, c.want_items);
        EXPECT_EQ(last, c.want_last);
    }
}

TEST(Queue, BatchesKeepOrderAndRespectTheLimit) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    for (int i = 0; i < 10; ++i) q.try_push(i);
    std::vector<int> got{-1};  // batches append
    EXPECT_EQ(q.try_pop_some(got, 4), TryReceive::item);
    EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3}));
    EXPECT_EQ(q.try_pop_some(got, 0), TryReceive::item);  // at least one
    EXPECT_EQ(q.try_pop_some(got, 100), TryReceive::item);
    EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(q.try_pop_some(got, 100), TryReceive::empty);
    q.close();
    EXPECT_EQ(q.try_pop_some(got, 100), TryReceive::closed);
}

// A consumer waiting in pop_some(), driven step by step on one thread: each
// step either wakes it or must leave it waiting. poll() runs every handler that
// is ready, so "still waiting" is exact, not a guess after a sleep.
TEST(Queue, AWaitingConsumerWakesExactlyWhenItShould) {
    enum class Step { push, push_run, close, discard };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> want_woken_after;  // after each step
        std::optional<bool> want_result;     // what pop_some returned, once woken
        std::size_t want_items;
    };
    const Case cases[] = {
        {"push", {Step::push}, {true}, true, 1},
        {"a run wakes it once, with the whole run", {Step::push_run}, {true}, true, 2},
        {"close", {Step::close}, {true}, false, 0},
        {"discard", {Step::discard}, {true}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Queue<int> q(io.get_executor());
        std::optional<bool> result;
        std::vector<int> items;
        auto consume = [&]() -> asio::awaitable<void> { result = co_await q.pop_some(items, 100); };
        asio::co_spawn(io, consume(), asio::detached);
        io.poll();
        ASSERT_FALSE(result.has_value());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i]) {
                case Step::push: q.try_push(1); break;
                case Step::push_run: {
                    std::vector<int> run{1, 2};
                    q.try_push_all(run);
                    break;
                }
                case Step::close: q.close(); break;
                case Step::discard: q.discard(); break;
            }
            io.poll();
            EXPECT_EQ(result.has_value(), c.want_woken_after[i]) << "after step " << i;
        }
        EXPECT_EQ(result, c.want_result);
        EXPECT_EQ(items.size(), c.want_items);
        io.restart();
        io.run();  // nothing left behind
    }
}

// A producer waiting for room, likewise: a pop makes room; a discard (the
// consumer went) or a close (another producer ended the queue) fails it.
TEST(Queue, AWaitingProducerWakesExactlyWhenItShould) {
    enum class Step { pop, discard, close };
    struct Case {
        const char* name;
        Step step;
        bool want_result;
        std::vector<int> want_left;  // what a consumer still finds
    };
    const Case cases[] = {
        {"a pop makes room", Step::pop, true, {2, 3}},
        {"a discard fails the push", Step::discard, false, {}},
        {"a close fails the push", Step::close, false, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Queue<int> q(io.get_executor(), 2);
        q.try_push(1);
        q.try_push(2);
        std::optional<bool> result;
        auto produce = [&]() -> asio::awaitable<void> { result = co_await q.push(3); };
        asio::co_spawn(io, produce(), asio::detached);
        io.poll();
        ASSERT_FALSE(result.has_value());
        int v = 0;
        switch (c.step) {
            case Step::pop: ASSERT_EQ(q.try_pop(v), TryReceive::item); break;
            case Step::discard: q.discard(); break;
            case Step::close: q.close(); break;
        }
        io.poll();
        EXPECT_EQ(result, c.want_result);
        std::vector<int> left;
        q.try_pop_some(left, 100);
        EXPECT_EQ(left, c.want_left);
    }
}

// Several producer threads, pushing items one by one or in runs (as the reader
// hands each stream the frames of one read), and a consumer that races its
// readiness wait against a timer: every item arrives, each producer's in its
// order. Meant to run under TSan.
TEST(Queue, ConcurrentProducersLoseNothingAndKeepTheirOrder) {
    using namespace asio::experimental::awaitable_operators;
    static constexpr int producers = 3;
    static constexpr int per_producer = 20000;
    Runtime rt(2);
    Queue<std::pair<int, int>> q(rt.executor(), 64);
    auto consumer = [](Queue<std::pair<int, int>>& in) -> asio::awaitable<int> {
        std::vector<int> next(producers + 1, 0);
        std::vector<std::pair<int, int>> batch;
        int total = 0;
        for (;;) {
            batch.clear();
            switch (in.try_pop_some(batch, 100)) {
                case TryReceive::item:
                    for (const auto& [who, n] : batch) {
                        if (n != next[static_cast<std::size_t>(who)]++) co_return -1;
                        ++total;
                    }
                    continue;
                case TryReceive::closed:
                    co_return total;
                case TryReceive::empty:
                    break;
            }
            co_await (in.wait_ready() || sleep_for(1ms));
        }
    };
    // As a task (its own strand), so the branches of its `||` never run on two threads at once.
    std::optional<int> result;
    auto record = [](asio::awaitable<int> work, std::optional<int>& out) -> asio::awaitable<void> {
        out = co_await std::move(work);
    };
    const auto consuming = spawn(rt.executor(), record(consumer(q), result));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&q, p] {
            // Spin while full; a refused run is dropped whole and built again.
            std::vector<std::pair<int, int>> run;
            for (int i = 0; i < per_producer;) {
                const int n = p % 2 == 0 ? std::min(8, per_producer - i) : 1;
                run.clear();
                for (int k = 0; k < n; ++k) run.emplace_back(p, i + k);
                const bool taken = n == 1 ? q.try_push(run.front()) != 0 : q.try_push_all(run) != 0;
                if (taken) {
                    i += n;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    // And one on the runtime that waits for room instead of spinning.
    auto waiting_producer = [](Queue<std::pair<int, int>>& out) -> asio::awaitable<bool> {
        std::vector<std::pair<int, int>> run;
        for (int i = 0; i < per_producer;) {
            run.clear();
            for (int k = 0; k < 50 && i < per_producer; ++k) run.emplace_back(producers, i++);
            if (!co_await out.push_all(run)) co_return false;
        }
        co_return true;
    };
    auto waited = asio::co_spawn(rt.executor(), waiting_producer(q), asio::use_future);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(get_within(waited, "the producer waiting for room"));
    q.close();
    run_on(rt, consuming.join());
    EXPECT_EQ(result, (producers + 1) * per_producer);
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
    ASSERT_TRUE(eventually([&] { return changes_seen.load() >= 2; }));
    tx.close();
    for (auto* f : {&f1, &f2}) {
        const auto seen = get_within(*f, "a receiver");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1);
    }
}

// A task that waits on its stop signal and its queue with one bell: whichever
// source has something to say rings it, and what is already there is seen
// without waiting at all.
TEST(Bell, OneBellServesATasksQueueAndStopSignal) {
    enum class Step { none, push, close_queue, stop, drop_stop };
    struct Case {
        const char* name;
        bool queued_before;  // a record is queued before the task looks
        Step step;           // what happens while it waits
    };
    const Case cases[] = {
        {"a push after arming", false, Step::push},
        {"the sender going", false, Step::close_queue},
        {"the stop signal", false, Step::stop},
        {"the stop signal's sender going", false, Step::drop_stop},
        {"a record already queued: no wait", true, Step::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = make_channel<int>(io.get_executor(), 8);
        auto [stop_tx, stop_rx] = make_watch<bool>(io.get_executor(), false);
        auto bell = std::make_shared<Bell>(io.get_executor());
        rx.wake_with(bell);
        stop_rx.wake_with(bell);
        if (c.queued_before) {
            ASSERT_TRUE(tx.try_send(1));
        }
        bool waited = false;
        bool done = false;
        auto task = [&]() -> asio::awaitable<void> {
            if (!stop_rx.ready() && !rx.arm()) {
                waited = true;
                co_await bell->wait();
            }
            done = true;
        };
        asio::co_spawn(io, task(), asio::detached);
        io.poll();
        EXPECT_EQ(waited, !c.queued_before);
        EXPECT_EQ(done, c.queued_before);
        switch (c.step) {
            case Step::none: break;
            case Step::push: ASSERT_TRUE(tx.try_send(1)); break;
            case Step::close_queue: tx.close(); break;
            case Step::stop: stop_tx.send(true); break;
            case Step::drop_stop: stop_tx.close(); break;
        }
        io.restart();
        io.poll();
        EXPECT_TRUE(done);
    }
}

TEST(Task, AbortEndsAWaitingTaskAndJoinReturns) {
    Runtime rt(2);
    std::atomic<bool> waiting{false};
    std::atomic<bool> reached_end{false};
    auto handle = spawn(rt.executor(), [](std::atomic<bool>& started, std::atomic<bool>& flag) -> asio::awaitable<void> {
        started = true;
        co_await sleep_for(1h);
        flag = true;
    }(waiting, reached_end));
    // The task sets the flag and starts its wait in one turn of its strand, where the
    // abort is posted too: it lands on the wait.
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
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
    ASSERT_TRUE(eventually([&] { return rounds.load() >= 1; }));
    run_on(rt, [](Sender<int>& out) -> asio::awaitable<void> { co_await out.send(1); }(tx));
    ASSERT_TRUE(eventually([&] { return rounds.load() >= 2; }));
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
    for (auto& f : all) get_within(f, "a worker");
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<int> { co_return *(co_await counter.lock()); }()), 200);
}

TEST(AsyncMutex, AbortedWaiterDoesNotTakeTheLock) {
    Runtime rt(2);
    AsyncMutex<int> m(rt.executor(), 0);
    std::promise<void> locked;
    std::atomic<bool> asking{false};
    // Named lambdas: a coroutine reads its captures through the closure, which
    // must outlive it.
    auto hold = [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        locked.set_value();
        co_await sleep_for(1h);
    };
    auto take = [&]() -> asio::awaitable<void> {
        asking = true;
        auto g = co_await m.lock();
        *g = 99;
    };
    auto holder = spawn(rt.executor(), hold());
    get_within(locked.get_future(), "the holder");
    auto waiter = spawn(rt.executor(), take());
    // The waiter asks and starts waiting in one turn of its strand, where the abort
    // is posted too: it lands on the wait for the lock.
    ASSERT_TRUE(eventually([&] { return asking.load(); }));
    waiter.abort();
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(waiter));
    holder.abort();  // unwinding releases the lock
    run_on(rt, [](TaskHandle h) -> asio::awaitable<void> { co_await h.join(); }(holder));
    EXPECT_EQ(run_on(rt, [&]() -> asio::awaitable<int> { co_return *(co_await m.lock()); }()), 0);
}

// A drained source hands every record over in order, in batches of at most
// the limit, while a slow consumer makes the producer wait for room.
TEST(Drain, HandsEveryRecordOverInOrderThenSaysClosed) {
    Runtime rt(2);
    auto [tx, rx] = make_channel<int>(rt.executor(), 8);
    auto [stop_tx, stop_rx] = make_watch<bool>(rt.executor(), false);
    auto producer = [](Sender<int> out) -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(co_await out.send(i));
        }
    };
    auto done = asio::co_spawn(rt.executor(), producer(std::move(tx)), asio::use_future);
    std::vector<int> got;
    std::size_t largest_batch = 0;
    auto hand_over = [&](std::vector<int>& batch) -> asio::awaitable<void> {
        largest_batch = std::max(largest_batch, batch.size());
        got.insert(got.end(), batch.begin(), batch.end());
        if (got.size() % 100 < batch.size()) {
            co_await sleep_for(1ms);
        }
    };
    EXPECT_EQ(run_as_task(rt, drain_until_stopped(rx, stop_rx, 5, hand_over)), Drained::closed);
    get_within(done, "the producer");
    EXPECT_LE(largest_batch, 5u);
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

// How a drain ends, and what it hands over before: the stop signal goes first,
// records queued before the sender went are all handed over.
TEST(Drain, EndsOnTheStopSignalOrOnceTheClosedSourceIsEmpty) {
    enum class Step { close_queue, stop, drop_stop };
    struct Case {
        const char* name;
        int queued;         // records queued before the task starts
        bool stopped_first;  // the stop signal is raised before the task starts
        Step step;          // what happens once it waits
        Drained end;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {
        {"the sender going", 7, false, Step::close_queue, Drained::closed, {3, 3, 1}},
        {"the stop signal", 2, false, Step::stop, Drained::stopped, {2}},
        {"the stop signal's sender going", 0, false, Step::drop_stop, Drained::stopped, {}},
        {"a stop before the task looks: queued records stay", 2, true, Step::close_queue, Drained::stopped, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = make_channel<int>(io.get_executor(), 8);
        auto [stop_tx, stop_rx] = make_watch<bool>(io.get_executor(), false);
        for (int i = 0; i < c.queued; ++i) {
            ASSERT_TRUE(tx.try_send(i));
        }
        if (c.stopped_first) {
            stop_tx.send(true);
        }
        std::vector<std::size_t> batches;
        auto hand_over = [&](std::vector<int>& batch) -> asio::awaitable<void> {
            batches.push_back(batch.size());
            co_return;
        };
        std::optional<Drained> end;
        auto task = [&]() -> asio::awaitable<void> { end = co_await drain_until_stopped(rx, stop_rx, 3, hand_over); };
        asio::co_spawn(io, task(), asio::detached);
        io.poll();
        if (!c.stopped_first) {
            EXPECT_FALSE(end) << "the drain ended before anything told it to";
        }
        switch (c.step) {
            case Step::close_queue: tx.close(); break;
            case Step::stop: stop_tx.send(true); break;
            case Step::drop_stop: stop_tx.close(); break;
        }
        io.restart();
        io.poll();
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, c.end);
        EXPECT_EQ(batches, c.batches);
    }
}

// A task's body under guard: a failure is logged and handed on once; the
// task's own abort is no failure and goes on unwinding.
TEST(Task, GuardedReportsFailuresButNotTheAbort) {
    enum class Ending { normal, failure, failure_without_words, abort };
    struct Case {
        const char* name;
        Ending ending;
        std::optional<std::string> reported;  // what on_failure got
        bool unwinds;                         // the abort reaches the task's end
    };
    const Case cases[] = {
        {"a body that ends", Ending::normal, std::nullopt, false},
        {"a body that fails", Ending::failure, "no book", false},
        {"a failure without words", Ending::failure_without_words, "", false},
        {"an aborted body", Ending::abort, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<varnholt::testing::MemorySink>();
        sink->set_pattern("%l %n: %v");
        spdlog::logger logger("test", sink);
        auto body = [](Ending ending) -> asio::awaitable<void> {
            switch (ending) {
                case Ending::normal: break;
                case Ending::failure: throw std::runtime_error("no book");
                case Ending::failure_without_words: throw std::runtime_error("");
                case Ending::abort: throw boost::system::system_error(asio::error::operation_aborted);
            }
            co_return;
        };
        std::vector<std::string> reported;
        auto on_failure = [&](const std::string& failure) { reported.push_back(failure); };
        asio::io_context io;
        bool unwound = false;
        asio::co_spawn(io, guarded(logger, "Depth", body(c.ending), on_failure),
                       [&](std::exception_ptr e) { unwound = e != nullptr; });
        io.run();
        EXPECT_EQ(unwound, c.unwinds);
        if (c.reported) {
            EXPECT_EQ(reported, std::vector<std::string>{*c.reported});
            EXPECT_EQ(sink->text(), "error test: Depth task failed: " + *c.reported + "\n");
        } else {
            EXPECT_TRUE(reported.empty());
            EXPECT_EQ(sink->text(), "");
        }
    }
}

// Stopping the task a slot holds: the slot is empty at once, the task has ended
// when the call returns, and an empty slot is no error.
TEST(Task, AbortAndJoinEmptiesTheSlotAndWaitsForTheEnd) {
    Runtime rt(2);
    AsyncMutex<std::optional<TaskHandle>> slot(rt.executor());
    const auto handle = spawn(rt.executor(), sleep_for(1h));
    run_on(rt, [](AsyncMutex<std::optional<TaskHandle>>& s, TaskHandle h) -> asio::awaitable<void> {
        *co_await s.lock() = std::move(h);
    }(slot, handle));
    run_on(rt, abort_and_join(slot));
    EXPECT_TRUE(handle.finished());
    EXPECT_FALSE(run_on(rt, [](AsyncMutex<std::optional<TaskHandle>>& s) -> asio::awaitable<bool> {
        co_return (*co_await s.lock()).has_value();
    }(slot)));
    run_on(rt, abort_and_join(slot));
}

}  // namespace
}  // namespace varnholt::async

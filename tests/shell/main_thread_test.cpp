// The hand-off from the runtime to the GTK thread, without a display: a plain
// GLib main loop on a thread of its own stands in for GTK's. Window calls run
// there, their callers resume on their own executors, and no runtime thread
// ever waits for the loop, not even when it is busy or has ended.
//
// The loop's end is once per process: ctest runs each test in a process of its
// own, and run together the one that ends the loop comes last.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "main_thread.hpp"
#include "varnholt/async/runtime.hpp"

namespace varnholt::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The GLib thread: adopted as the main thread, runs the default context's loop
// until quit, then waits for `end` before it marks the loop stopped.
class MainLoop {
public:
    MainLoop() {
        thread_ = std::thread([this] {
            main_thread::adopt_current_thread();
            id_.set_value(std::this_thread::get_id());
            GMainContext* context = g_main_context_default();
            g_main_context_acquire(context);
            loop_ = g_main_loop_new(context, FALSE);
            running_.set_value();
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
            g_main_context_release(context);
            loop_ended_.set_value();
            end_.get_future().wait();
            main_thread::mark_stopped();
        });
        thread_id = id_.get_future().get();
        running_.get_future().wait();
    }
    ~MainLoop() {
        quit();
        mark_stopped();
        thread_.join();
    }

    // Ends the loop's run; marking it stopped is a step of its own.
    void quit() {
        if (!quit_sent_) {
            quit_sent_ = true;
            GMainLoop* loop = loop_;
            main_thread::post([loop] { g_main_loop_quit(loop); });
            loop_ended_.get_future().wait();
        }
    }
    void mark_stopped() {
        if (!stopped_) {
            stopped_ = true;
            end_.set_value();
        }
    }

    std::thread::id thread_id;

private:
    std::promise<std::thread::id> id_;
    std::promise<void> running_;
    std::promise<void> loop_ended_;
    std::promise<void> end_;
    GMainLoop* loop_ = nullptr;
    bool quit_sent_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

MainLoop& loop() {
    static MainLoop instance;
    return instance;
}

struct Outcome {
    Result<void> result;
    bool resumed_on_strand = false;
    std::thread::id ran_on;
    bool ran = false;
};

// One call from a coroutine on `strand`, with work that records where it ran.
std::future<Outcome> call_from(asio::strand<asio::any_io_executor> strand, Result<void> answer) {
    return asio::co_spawn(
        strand,
        [](asio::strand<asio::any_io_executor> on, Result<void> reply) -> asio::awaitable<Outcome> {
            auto where = std::make_shared<Outcome>();
            // Named: GCC 12 destroys a lambda temporary in a co_await expression twice.
            std::function<Result<void>()> work = [where, reply] {
                where->ran_on = std::this_thread::get_id();
                where->ran = true;
                return reply;
            };
            Result<void> result = co_await main_thread::call(std::move(work));
            Outcome outcome = *where;
            outcome.result = std::move(result);
            outcome.resumed_on_strand = on.running_in_this_thread();
            co_return outcome;
        }(strand, std::move(answer)),
        asio::use_future);
}

TEST(MainThreadCall, RunsOnTheMainThreadAndResumesTheCallerOnItsOwnExecutor) {
    const std::thread::id main_id = loop().thread_id;
    async::Runtime runtime(2);
    struct Case {
        const char* name;
        Result<void> answer;
    };
    const std::vector<Case> cases = {
        {"success", Result<void>{}},
        {"the window's error", Error{"window `main` not found"}},
    };
    for (const auto& c : cases) {
        auto strand = asio::make_strand(runtime.executor());
        auto outcome = call_from(strand, c.answer).get();
        EXPECT_TRUE(outcome.ran) << c.name;
        EXPECT_EQ(outcome.ran_on, main_id) << c.name;
        EXPECT_TRUE(outcome.resumed_on_strand) << c.name;
        EXPECT_EQ(outcome.result.ok(), c.answer.ok()) << c.name;
        EXPECT_EQ(outcome.result.error(), c.answer.error()) << c.name;
    }
}

// A main loop busy elsewhere (a long layout, a modal dialog) holds up only the
// callers' coroutines: the runtime's one thread goes on with other work.
TEST(MainThreadCall, ABusyMainThreadNeverHoldsUpTheRuntime) {
    loop();
    async::Runtime runtime(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    main_thread::post([released] { released.wait(); });

    auto pending = call_from(asio::make_strand(runtime.executor()), Result<void>{});
    auto other = asio::co_spawn(
        runtime.executor(), []() -> asio::awaitable<int> { co_return 42; }, asio::use_future);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 42);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(pending.get().result.ok());
}

// Last: ends the loop for the rest of the process.
TEST(MainThreadCall, AfterTheLoopHasEndedCallsAnswerThatTheWindowIsGone) {
    loop();
    async::Runtime runtime(1);
    loop().quit();
    // Handed over after the loop's last run: its work never runs. The fence on
    // the same strand passes once the call is waiting for the main thread.
    auto strand = asio::make_strand(runtime.executor());
    auto stranded = call_from(strand, Result<void>{});
    std::promise<void> fence;
    asio::post(strand, [&fence] { fence.set_value(); });
    fence.get_future().wait();
    loop().mark_stopped();
    ASSERT_EQ(stranded.wait_for(10s), std::future_status::ready);
    auto outcome = stranded.get();
    EXPECT_FALSE(outcome.ran);
    EXPECT_TRUE(outcome.resumed_on_strand);
    EXPECT_EQ(outcome.result.error(), "the window is gone");

    auto later = call_from(asio::make_strand(runtime.executor()), Result<void>{});
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    outcome = later.get();
    EXPECT_FALSE(outcome.ran);
    EXPECT_EQ(outcome.result.error(), "the window is gone");
}

}  // namespace
}  // namespace varnholt::shell

#include "varnholt_gui/recording.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/record/sink.hpp"

namespace {

using namespace varnholt;
using namespace varnholt::gui;
namespace fs = std::filesystem;
using varnholt::testing::eventually;
using varnholt::testing::wait_limit;

// A status as the page reads it.
std::tuple<bool, std::string, std::string> shown(const RecordingStatusPayload& s) {
    return {s.recording, s.path, s.message};
}

// The statuses the page would be sent, from whichever thread sends them. Made
// before the recording: its end sends one more.
class StatusLog {
public:
    SessionRecording::StatusFn collect() {
        return [this](const RecordingStatusPayload& s) {
            std::lock_guard lock(mutex_);
            seen_.push_back(shown(s));
        };
    }
    // Once `n` came (bounded wait): all that came.
    std::vector<std::tuple<bool, std::string, std::string>> after(std::size_t n) const {
        eventually([&] { return all().size() >= n; });
        return all();
    }
    std::vector<std::tuple<bool, std::string, std::string>> all() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::tuple<bool, std::string, std::string>> seen_;
};

// A disk the test controls, over real files: while held, opening a file and every
// write and sync on it wait until it is let go; it can be made to fail every write.
class TestDisk {
public:
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }
    void fail_writes(std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }
    // Operations waiting on the held disk now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    record::SinkOpener opener() {
        return [this](const fs::path& path, bool overwrite) -> Result<std::unique_ptr<record::Sink>> {
            pass();
            auto file = record::open_file_sink(path, overwrite);
            if (!file) return Error{file.error()};
            return std::unique_ptr<record::Sink>(std::make_unique<Sink>(*this, std::move(*file)));
        };
    }

private:
    class Sink final : public record::Sink {
    public:
        Sink(TestDisk& disk, std::unique_ptr<record::Sink> file) : disk_(disk), file_(std::move(file)) {}
        Result<void> write(std::string_view bytes) override {
            if (auto r = disk_.pass(); !r) return r;
            return file_->write(bytes);
        }
        Result<void> sync_and_close() override {
            if (auto r = disk_.pass(); !r) return r;
            return file_->sync_and_close();
        }

    private:
        TestDisk& disk_;
        std::unique_ptr<record::Sink> file_;
    };

    Result<void> pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [this] { return !held_; });
        --waiting_;
        if (!failure_.empty()) return Error{failure_};
        return {};
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
    std::string failure_;
};

// Runs `call` on another thread while the disk is held: true when it returned. If
// it did not (bounded wait), the disk is let go so that it can end, and false.
bool returns_while_held(TestDisk& disk, const std::function<void()>& call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(wait_limit) == std::future_status::ready) return true;
    disk.release();
    done.wait();
    return false;
}

TEST(Recording, FileNamesKeepTheSymbolInsideTheFolder) {
    constexpr int64_t at = 1'797'431'405'000'000'000;  // 2026-12-16T14:30:05Z
    const struct {
        const char* symbol;
        const char* expected;
    } cases[] = {
        {"AAPL", "AAPL-20261216-143005.vrec"},
        {"BRK.B", "BRK.B-20261216-143005.vrec"},
        {"../../etc/passwd", "etcpasswd-20261216-143005.vrec"},
        {"", "session-20261216-143005.vrec"},
        {"...", "session-20261216-143005.vrec"},
        {"A B/C\\D", "ABCD-20261216-143005.vrec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(recording_file_name(c.symbol, at), c.expected);
    }
}

TEST(Recording, ATakenFileNameGetsANumber) {
    constexpr int64_t at = 1'797'431'405'000'000'000;  // 2026-12-16T14:30:05Z
    varnholt::testing::TempDir temp{"varnholt-recording-names"};
    const fs::path dir = temp.path;
    EXPECT_EQ(free_recording_path(dir, "AAPL", at), dir / "AAPL-20261216-143005.vrec");
    { std::ofstream(dir / "AAPL-20261216-143005.vrec") << "first"; }
    EXPECT_EQ(free_recording_path(dir, "AAPL", at), dir / "AAPL-20261216-143005-2.vrec");
    { std::ofstream(dir / "AAPL-20261216-143005-2.vrec") << "second"; }
    EXPECT_EQ(free_recording_path(dir, "AAPL", at), dir / "AAPL-20261216-143005-3.vrec");
    EXPECT_EQ(free_recording_path(dir, "MSFT", at), dir / "MSFT-20261216-143005.vrec");
}

class RecordingFixture : public ::testing::Test {
protected:
    // Kinds and bodies of a recording's records, and how it ended.
    std::vector<std::pair<record::Kind, std::string>> read_back(const fs::path& path, record::ReadStatus& ending) {
        auto reader = record::RecordingReader::open(path);
        EXPECT_TRUE(reader) << (reader ? "" : reader.error());
        std::vector<std::pair<record::Kind, std::string>> out;
        if (!reader) return out;
        record::Record r;
        while ((ending = reader->next(r)) == record::ReadStatus::record) {
            out.emplace_back(r.kind, r.kind == record::Kind::session ? std::string(r.text) : std::string(r.body));
        }
        return out;
    }

    varnholt::testing::TempDir temp{"varnholt-recording"};
    const fs::path dir = temp.path;
};

TEST_F(RecordingFixture, WhatTheSessionSeesIsRecordedInOrderAndTheStatusFollows) {
    Args args;
    args.record = (dir / "open.vrec").string();
    StatusLog statuses;
SessionRecording recording(args, dir / "folder");
    recording.on_status(statuses.collect());
    using Shown = std::tuple<bool, std::string, std::string>;
    const std::string open = (dir / "open.vrec").string();

    // Nothing is recorded before a start.
    recording.received(std::vector<std::string_view>{"ignored"});
    recording.start("AAPL");
    ASSERT_EQ(statuses.after(1), (std::vector<Shown>{{true, open, ""}}));
    recording.session_started("AAPL");
    recording.connected("127.0.0.1:7497", 187);
    recording.sent(std::string_view("10\0" "1\0", 5));
    const std::vector<std::string_view> run = {std::string_view("13\0" "1\0", 5), std::string_view("99\0" "2\0", 5)};
    recording.received(run);
    recording.luld_message(R"({"type":"band"})");
    recording.session_stopped("the session stopped");
    EXPECT_TRUE(recording.status().recording);
    recording.stop("stopped by the trader");
    ASSERT_EQ(statuses.after(2), (std::vector<Shown>{{true, open, ""}, {false, open, ""}}));
    EXPECT_FALSE(recording.status().recording);

    record::ReadStatus ending{};
    const auto records = read_back(dir / "open.vrec", ending);
    EXPECT_EQ(ending, record::ReadStatus::end);
    using record::Kind;
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::session, "AAPL"},
        {Kind::session, "127.0.0.1:7497"},
        {Kind::tws_sent, std::string("10\0" "1\0", 5)},
        {Kind::tws_received, std::string("13\0" "1\0", 5)},
        {Kind::tws_received, std::string("99\0" "2\0", 5)},
        {Kind::luld_message, R"({"type":"band"})"},
        {Kind::session, "the session stopped"},
        {Kind::end, "stopped by the trader"},
    };
    EXPECT_EQ(records, expected);

    // The --record file is used once: the next start writes a new file in the folder,
    // and starts mid-session with the connection it belongs to.
    recording.connected("127.0.0.1:7497", 187);
    recording.start("MSFT");
    const auto third = statuses.after(3);
    ASSERT_EQ(third.size(), 3u);
    ASSERT_TRUE(std::get<0>(third[2]));
    const fs::path again = std::get<1>(third[2]);
    EXPECT_EQ(again.parent_path(), dir / "folder");
    EXPECT_TRUE(again.filename().string().starts_with("MSFT-"));
    recording.stop("closed");
    ASSERT_EQ(statuses.after(4).size(), 4u);
    const auto second = read_back(again, ending);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], (std::pair<Kind, std::string>{Kind::session, "127.0.0.1:7497"}));
    EXPECT_EQ(second[1], (std::pair<Kind, std::string>{Kind::session, "MSFT"}));

    // Rec again at once (likely within the same second): a file of its own, the last one kept.
    recording.start("MSFT");
    const auto fifth = statuses.after(5);
    ASSERT_EQ(fifth.size(), 5u);
    EXPECT_TRUE(std::get<0>(fifth[4])) << std::get<2>(fifth[4]);
    EXPECT_NE(std::get<1>(fifth[4]), again.string());
    recording.stop("closed");
    ASSERT_EQ(statuses.after(6).size(), 6u);
    EXPECT_EQ(read_back(again, ending), second);
    EXPECT_EQ(ending, record::ReadStatus::end);
}

// A start that cannot open its file says why in the status the page gets (the
// command has answered by then), and in an ERROR line.
TEST_F(RecordingFixture, AStartThatCannotOpenItsFileSaysWhy) {
    { std::ofstream(dir / "taken.vrec") << "mine"; }
    { std::ofstream(dir / "a-file") << "not a folder"; }
    struct Case {
        const char* name;
        std::string record;  // --record
        fs::path folder;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the --record file exists", (dir / "taken.vrec").string(), dir, (dir / "taken.vrec").string(),
         "Recording could not start: the file already exists (" + (dir / "taken.vrec").string() + ")"},
        {"the folder cannot be made", "", dir / "a-file" / "recordings", "",
         "Recording could not start: the folder " + (dir / "a-file" / "recordings").string() + " cannot be created ("},
    };
    varnholt::testing::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        Args args;
        args.record = c.record;
        StatusLog statuses;
SessionRecording recording(args, c.folder);
        recording.on_status(statuses.collect());
        recording.start("AAPL");
        const auto seen = statuses.after(1);
        ASSERT_EQ(seen.size(), 1u);
        const auto& [on, path, message] = seen[0];
        EXPECT_FALSE(on);
        EXPECT_TRUE(message.starts_with(c.reason)) << message;
        if (!c.path.empty()) {
            EXPECT_EQ(path, c.path);
        }
        EXPECT_EQ(shown(recording.status()), seen[0]);
        EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{message});
    }
    std::string kept;
    std::getline(std::ifstream(dir / "taken.vrec"), kept);
    EXPECT_EQ(kept, "mine");
}

// The disk hangs while the file is being opened: frames, session changes, the
// status and further starts and stops all return at once; once the disk answers,
// the file opens, the stop asked meanwhile closes it, and the page hears both.
TEST_F(RecordingFixture, ADiskThatHangsOnOpeningHoldsUpNoFrameAndNoCommand) {
    TestDisk disk;
    Args args;
    StatusLog statuses;
SessionRecording recording(args, dir, disk.opener());
    recording.on_status(statuses.collect());
    recording.connected("127.0.0.1:7497", 187);
    disk.hold();
    ASSERT_TRUE(returns_while_held(disk, [&] { recording.start("AAPL"); })) << "start";
    ASSERT_TRUE(eventually([&] { return disk.waiting() == 1; })) << "the file is never opened";

    const std::vector<std::string_view> frames = {"13|1|", "99|2|"};
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"a frame from TWS", [&] { recording.received(frames); }},
        {"a frame to TWS", [&] { recording.sent("10|1|"); }},
        {"a LULD message", [&] { recording.luld_message(R"({"type":"band"})"); }},
        {"a session stop", [&] { recording.session_stopped("the session stopped"); }},
        {"a session start", [&] { recording.session_started("AAPL"); }},
        {"a connection", [&] { recording.connected("127.0.0.1:7497", 187); }},
        {"the status", [&] { EXPECT_FALSE(recording.status().recording); }},
        {"another start", [&] { recording.start("AAPL"); }},
        {"a stop", [&] { recording.stop("stopped by the trader"); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_TRUE(returns_while_held(disk, call)) << name << " waited for the disk";
    }
    EXPECT_TRUE(statuses.all().empty());

    disk.release();
    const auto seen = statuses.after(2);
    ASSERT_EQ(seen.size(), 2u);
    const std::string path = std::get<1>(seen[0]);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("AAPL-")) << path;
    EXPECT_EQ(seen, (std::vector<std::tuple<bool, std::string, std::string>>{{true, path, ""}, {false, path, ""}}));
    record::ReadStatus ending{};
    const auto records = read_back(path, ending);
    EXPECT_EQ(ending, record::ReadStatus::end);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), (std::pair<record::Kind, std::string>{record::Kind::end, "stopped by the trader"}));
}

// The disk hangs under a running recording: frames keep being taken, a stop and a
// new start return at once and are carried out in order once the disk answers,
// and the first file holds every frame taken before its stop.
TEST_F(RecordingFixture, ADiskThatHangsWhileRecordingHoldsUpNoFrameAndNoCommand) {
    TestDisk disk;
    Args args;
    StatusLog statuses;
SessionRecording recording(args, dir, disk.opener());
    recording.on_status(statuses.collect());
    recording.start("AAPL");
    const auto opened = statuses.after(1);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_TRUE(std::get<0>(opened[0]));
    const std::string first = std::get<1>(opened[0]);

    // Frames until the writer is stuck in a write (at its next flush).
    disk.hold();
    int frames = 0;
    const auto frame = [&] {
        const std::string text = "frame " + std::to_string(frames);
        recording.received(std::vector<std::string_view>{text});
        ++frames;
    };
    ASSERT_TRUE(eventually([&] {
        frame();
        return disk.waiting() == 1;
    })) << "the writer never wrote";

    EXPECT_TRUE(returns_while_held(disk, [&] {
        for (int i = 0; i < 100; ++i) frame();
    })) << "frames";
    EXPECT_TRUE(returns_while_held(disk, [&] { recording.stop("stopped by the trader"); })) << "stop";
    EXPECT_TRUE(returns_while_held(disk, [&] { recording.start("MSFT"); })) << "start";
    EXPECT_TRUE(returns_while_held(disk, [&] { (void)recording.status(); })) << "status";

    disk.release();
    const auto seen = statuses.after(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], (std::tuple<bool, std::string, std::string>{false, first, ""}));
    EXPECT_TRUE(std::get<0>(seen[2]));
    EXPECT_TRUE(fs::path(std::get<1>(seen[2])).filename().string().starts_with("MSFT-"));

    record::ReadStatus ending{};
    const auto records = read_back(first, ending);
    EXPECT_EQ(ending, record::ReadStatus::end);
    std::vector<std::string> bodies;
    for (const auto& [kind, body] : records) {
        if (kind == record::Kind::tws_received) bodies.push_back(body);
    }
    ASSERT_EQ(bodies.size(), static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "frame " + std::to_string(i));
    EXPECT_EQ(records.back(), (std::pair<record::Kind, std::string>{record::Kind::end, "stopped by the trader"}));
}

// A disk that fails under the recording stops it, with the reason on the page;
// the trader's next start opens a new file.
TEST_F(RecordingFixture, ADiskThatFailsStopsTheRecordingWithItsNotice) {
    TestDisk disk;
    Args args;
    StatusLog statuses;
SessionRecording recording(args, dir, disk.opener());
    recording.on_status(statuses.collect());
    recording.start("AAPL");
    ASSERT_EQ(statuses.after(1).size(), 1u);
    const std::string path = std::get<1>(statuses.all()[0]);

    disk.fail_writes("the disk is full");
    const std::string notice = "Recording stopped: the disk is full (" + path + ")";
    // The writer meets the failure at its next flush.
    ASSERT_TRUE(eventually([&] {
        recording.received(std::vector<std::string_view>{"frame"});
        return statuses.all().size() == 2;
    }));
    EXPECT_EQ(statuses.all()[1], (std::tuple<bool, std::string, std::string>{false, path, notice}));
    EXPECT_EQ(shown(recording.status()), statuses.all()[1]);

    disk.fail_writes("");
    recording.start("MSFT");  // a new name: within the same second AAPL's would be taken
    const auto seen = statuses.after(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(std::get<0>(seen[2]));
    EXPECT_EQ(std::get<2>(seen[2]), "");
}

}  // namespace

#include "varnholt_gui/recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "varnholt/record/reader.hpp"

namespace {

using namespace varnholt;
using namespace varnholt::gui;
namespace fs = std::filesystem;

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
    SessionRecording recording(args, dir / "folder");
    std::vector<RecordingStatusPayload> statuses;
    recording.on_status([&](const RecordingStatusPayload& s) { statuses.push_back(s); });

    // Nothing is recorded before a start.
    recording.received(std::vector<std::string_view>{"ignored"});
    auto started = recording.start("AAPL");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, dir / "open.vrec");
    recording.session_started("AAPL");
    recording.connected("127.0.0.1:7497", 187);
    recording.sent(std::string_view("10\0" "1\0", 5));
    const std::vector<std::string_view> run = {std::string_view("13\0" "1\0", 5), std::string_view("99\0" "2\0", 5)};
    recording.received(run);
    recording.luld_message(R"({"type":"band"})");
    recording.session_stopped("the session stopped");
    EXPECT_TRUE(recording.status().recording);
    recording.stop("stopped by the trader");
    EXPECT_FALSE(recording.status().recording);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0].recording);
    EXPECT_EQ(statuses[0].path, (dir / "open.vrec").string());
    EXPECT_FALSE(statuses[1].recording);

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
    auto again = recording.start("MSFT");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->parent_path(), dir / "folder");
    EXPECT_TRUE(again->filename().string().starts_with("MSFT-"));
    recording.stop("closed");
    const auto second = read_back(*again, ending);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], (std::pair<Kind, std::string>{Kind::session, "127.0.0.1:7497"}));
    EXPECT_EQ(second[1], (std::pair<Kind, std::string>{Kind::session, "MSFT"}));
}

TEST_F(RecordingFixture, AnExistingFileIsRefusedWithAReason) {
    Args args;
    args.record = (dir / "taken.vrec").string();
    { std::ofstream(args.record) << "mine"; }
    SessionRecording recording(args, dir);
    auto started = recording.start("AAPL");
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("already exists"), std::string::npos) << started.error();
    EXPECT_FALSE(recording.status().recording);
}

}  // namespace

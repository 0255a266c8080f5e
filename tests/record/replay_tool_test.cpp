// varnholt-replay on real recording files: info, CSV export and cut through the
// command functions, and the executable's exit codes for bad arguments and files.
#include "replay_tool.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/record/times.hpp"
#include "varnholt/record/writer.hpp"
#include "varnholt/sim/server_messages.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace varnholt::record;
namespace tool = varnholt::replay_tool;
namespace server = varnholt::sim::server;
namespace fs = std::filesystem;
namespace ibkr = varnholt::ibkr;

using varnholt::testing::TempDir;
using varnholt::testing::slurp;
// The encoders return whole frames, while a record holds what payload_of leaves of one. The frames
// test below compares its output with the uncut frames.
const auto payload = varnholt::testing::payload_of;

// 2025-12-15 14:30:00 UTC plus `ms`.
constexpr int64_t base_wall = 1'765'809'000'000'000'000;
// Wall and monotonic time move in step from different starts: 10 gives 7'010'000'000 on the
// monotonic clock, the value found in the exported rows.
Stamp at_ms(int64_t ms) { return Stamp{base_wall + ms * 1'000'000, 7'000'000'000 + ms * 1'000'000}; }

// A short session: requests, contract details, a depth book, trades, a band, a ping.
fs::path write_session(const fs::path& path) {
    auto w = RecordingWriter::create(path, true);
    if (!w) throw std::runtime_error(w.error());
    Header h;
    h.program_version = "0.1.0";
    h.symbol = "AAPL";
    h.tws_host = "127.0.0.1:7497";
    // The same version appears again in the connected event below, and the info and frames
    // commands report it.
    h.server_version = 187;
    h.start_time_ns = base_wall;
    (void)w->write_header(h);
    // Throws on failure, as the function returns a value and can't use gtest's ASSERT. The
    // expected counts further down hold only if each append worked.
    auto put = [&](Kind k, int64_t ms, const std::string& body) {
        if (auto r = w->append(k, at_ms(ms), body); !r) throw std::runtime_error(r.error());
    };
    ibkr::Contract c;
    c.symbol = "AAPL";
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    put(Kind::session, 0, session_body_prefix(SessionEvent::started, 0) + "AAPL");
    put(Kind::session, 1, session_body_prefix(SessionEvent::connected, 187) + "127.0.0.1:7497");
    put(Kind::tws_sent, 2, payload(ibkr::msg::encode_req_mkt_depth(5, c, 20, true)));
    put(Kind::tws_received, 10, payload(server::market_depth_l2(5, {0, "NSDQ", 0, 1, 187.52, 300, true})));
    // The comma in this name is deliberate: the export has to put the field in quotes, or the row
    // would gain a column.
    put(Kind::tws_received, 11, payload(server::market_depth_l2(5, {0, "ARCA, Inc", 0, 0, 187.55, 200, true})));
    // The older depth message, with no market maker and no smart-depth flag; the export leaves
    // both columns empty. Its id 6 has no recorded request.
    put(Kind::tws_received, 12, payload(server::market_depth(6, {1, 1, 1, 187.5, 100})));
    put(Kind::tws_sent, 20, payload(ibkr::msg::encode_req_tick_by_tick(7, c, "AllLast", 0, false)));
    ibkr::TradeTick t;
    t.time = 1'765'809'001;
    t.price = 187.53;
    t.size = 50;
    t.exchange = "NSDQ";
    // The leading spaces must reach the CSV unchanged.
    t.special_conditions = "   I";
    put(Kind::tws_received, 1000, payload(server::tick_by_tick_last(7, t)));
    put(Kind::luld_message, 1500,
        R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":196.9,"limit_down":178.15,"indicator":null}})");
    // A feed message that carries no band: info counts it as a LULD message, but the export writes
    // no row for it.
    put(Kind::luld_message, 1600, R"({"type":"Ping"})");
    // The same tick is changed and sent again, so its time, exchange and conditions carry over.
    // That is why both rows in trades.csv show trade time 1765809001.
    t.past_limit = true;
    t.price = 0;
    t.size = 0;
    put(Kind::tws_received, 2000, payload(server::tick_by_tick_last(7, t)));
    put(Kind::tws_received, 2500, payload(server::market_depth_l2(5, {0, "NSDQ", 2, 1, 187.52, 0, true})));
    put(Kind::session, 3000, session_body_prefix(SessionEvent::stopped, 0) + "closed by the user");
    // Closing the file doesn't count as a record: info reports the 13 appended above and takes the
    // last of them, at 3 s, for the end.
    if (auto r = w->finish("closed", at_ms(3001)); !r) throw std::runtime_error(r.error());
    return path;
}

TEST(ReplayTool, InfoCountsKindsAndMessages) {
    TempDir dir;
    const auto file = write_session(dir / "s.vrec");
    std::ostringstream out, err;
    ASSERT_EQ(tool::info(file, out, err), tool::exit_ok) << err.str();
    const std::string text = out.str();
    // Each line is looked for on its own, with its line break, so a wrong number or extra text at
    // its end fails while the order of the sections stays open.
    for (const char* line : {
             "Symbol:          AAPL\n",
             "Server version:  187\n",
             "Started:         2025-12-15T14:30:00.000000000Z\n",
             "First record:    2025-12-15T14:30:00.000000000Z\n",
             "Last record:     2025-12-15T14:30:03.000000000Z\n",
             "Duration:        0:03.000\n",
             "Records:         13\n",
             "  TWS frames received              6\n",
             "    MARKET_DEPTH (12)                    1\n",
             "    MARKET_DEPTH_L2 (13)                 3\n",
             "    TICK_BY_TICK (99)                    2\n",
             "  TWS frames sent                  2\n",
             "    REQ_MKT_DEPTH (10)                   1\n",
             "    REQ_TICK_BY_TICK (97)                1\n",
             "  LULD messages                    2\n",
             "  Session events                   3\n",
             "    connected                            1\n",
             "Ending:          closed (closed)\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in\n" << text;
    }
    std::ostringstream symbol;
    // With the last argument true the command prints the symbol alone, a form that a script can
    // use as it is.
    ASSERT_EQ(tool::info(file, symbol, err, true), tool::exit_ok);
    EXPECT_EQ(symbol.str(), "AAPL\n");
}

TEST(ReplayTool, ExportWritesDepthTradesAndBandsWithTimes) {
    TempDir dir;
    const auto file = write_session(dir / "s.vrec");
    std::ostringstream out, err;
    // The folder doesn't exist yet, so the export has to create it.
    ASSERT_EQ(tool::export_csv(file, dir / "csv", false, out, err), tool::exit_ok) << err.str();
    // Both depth messages share one file in recorded order, and a delete (operation 2) is a row
    // like the others. Times appear three ways: UTC text, wall ns and monotonic ns.
    EXPECT_EQ(slurp(dir / "csv" / "depth.csv"),
              "time_utc,wall_ns,mono_ns,req_id,message,position,market_maker,operation,side,price,size,smart_depth\n"
              "2025-12-15T14:30:00.010000000Z,1765809000010000000,7010000000,5,MARKET_DEPTH_L2,0,NSDQ,0,1,187.52,300,1\n"
              "2025-12-15T14:30:00.011000000Z,1765809000011000000,7011000000,5,MARKET_DEPTH_L2,0,\"ARCA, Inc\",0,0,"
              "187.55,200,1\n"
              "2025-12-15T14:30:00.012000000Z,1765809000012000000,7012000000,6,MARKET_DEPTH,1,,1,1,187.5,100,\n"
              "2025-12-15T14:30:02.500000000Z,1765809002500000000,9500000000,5,MARKET_DEPTH_L2,0,NSDQ,2,1,187.52,0,1\n");
    EXPECT_EQ(slurp(dir / "csv" / "trades.csv"),
              "time_utc,wall_ns,mono_ns,req_id,tick_type,trade_time,price,size,exchange,special_conditions,past_limit,"
              "unreported\n"
              "2025-12-15T14:30:01.000000000Z,1765809001000000000,8000000000,7,AllLast,1765809001,187.53,50,NSDQ,   I,"
              "0,0\n"
              "2025-12-15T14:30:02.000000000Z,1765809002000000000,9000000000,7,AllLast,1765809001,0,0,NSDQ,   I,1,0\n");
    EXPECT_EQ(slurp(dir / "csv" / "luld.csv"),
              "time_utc,wall_ns,mono_ns,symbol,limit_up,limit_down,indicator\n"
              "2025-12-15T14:30:01.500000000Z,1765809001500000000,8500000000,AAPL,196.9,178.15,\n");

    // A second export into the same folder keeps the files unless asked.
    std::ostringstream again_err;
    // One file already there is enough to refuse the export. With force set, the last call
    // replaces them.
    EXPECT_EQ(tool::export_csv(file, dir / "csv", false, out, again_err), tool::exit_bad_file);
    EXPECT_NE(again_err.str().find("depth.csv already exists (--force replaces it)"), std::string::npos);
    EXPECT_EQ(tool::export_csv(file, dir / "csv", true, out, err), tool::exit_ok);
}

// The TWS stream as any client's framing reads it: received frames only, in order,
// each after its big-endian length; the version of the connection reported.
TEST(ReplayTool, FramesWritesWhatTwsSentAsOnTheWire) {
    TempDir dir;
    const auto file = write_session(dir / "s.vrec");
    std::ostringstream out, err;
    ASSERT_EQ(tool::frames(file, dir / "s.bin", false, out, err), tool::exit_ok) << err.str();
    // Six of the 13 records came from TWS; requests, session events and LULD messages are left out
    // of the stream.
    EXPECT_EQ(out.str(), (dir / "s.bin").string() + ": 6 frames from TWS, server version 187\n");
    // Only the first three frames are compared byte for byte. The size check shows that more
    // follows them, and the count above covers the rest.
    const std::string expected = server::market_depth_l2(5, {0, "NSDQ", 0, 1, 187.52, 300, true}) +
                                 server::market_depth_l2(5, {0, "ARCA, Inc", 0, 0, 187.55, 200, true}) +
                                 server::market_depth(6, {1, 1, 1, 187.5, 100});
    const std::string stream = slurp(dir / "s.bin");
    ASSERT_GT(stream.size(), expected.size());
    EXPECT_EQ(stream.substr(0, expected.size()), expected);  // the simulator's frames, length and all

    std::ostringstream again_out, again_err;
    EXPECT_EQ(tool::frames(file, dir / "s.bin", false, again_out, again_err), tool::exit_bad_file);
    EXPECT_NE(again_err.str().find("s.bin already exists (--force replaces it)"), std::string::npos);

    // Two connections at different versions: no stream is left that a reader would misread.
    auto w = RecordingWriter::create(dir / "two.vrec", true);
    ASSERT_TRUE(w);
    Header h;
    h.symbol = "AAPL";
    ASSERT_TRUE(w->write_header(h));
    // A frame lies between the two connected events, so there is already something to write when
    // the second version turns up. The command must still leave no file behind.
    ASSERT_TRUE(w->append(Kind::session, at_ms(0), session_body_prefix(SessionEvent::connected, 178) + "a:1"));
    ASSERT_TRUE(w->append(Kind::tws_received, at_ms(1), payload(server::market_depth(6, {1, 1, 1, 187.5, 100}))));
    ASSERT_TRUE(w->append(Kind::session, at_ms(2), session_body_prefix(SessionEvent::connected, 200) + "a:1"));
    ASSERT_TRUE(w->finish("closed", at_ms(3)));
    std::ostringstream two_err;
    EXPECT_EQ(tool::frames(dir / "two.vrec", dir / "two.bin", false, out, two_err), tool::exit_bad_file);
    EXPECT_NE(two_err.str().find("connections at server versions 178 and 200"), std::string::npos) << two_err.str();
    EXPECT_FALSE(fs::exists(dir / "two.bin"));
}

// Reduces a recording to the kind and the time of each record, in ms after base_wall, which makes
// a cut easy to compare. The end record is in the list too. The header is copied out only if the
// caller passes a place for it.
std::vector<std::pair<Kind, int64_t>> kinds_and_ms(const fs::path& file, Header* header = nullptr) {
    auto reader = RecordingReader::open(file);
    if (!reader) throw std::runtime_error(reader.error());
    if (header) *header = reader->header();
    std::vector<std::pair<Kind, int64_t>> out;
    Record r;
    // Any status other than a record ends the loop, be it the end of the file or damage; a file
    // cut short therefore shows as a list that is too short.
    while (reader->next(r) == ReadStatus::record) {
        out.emplace_back(r.kind, (r.stamp.wall_ns - base_wall) / 1'000'000);
    }
    return out;
}

TEST(ReplayTool, CutKeepsTheRangeAndWhatAReplayNeedsBeforeIt) {
    TempDir dir;
    const auto file = write_session(dir / "s.vrec");
    struct Case {
        const char* from;
        const char* to;
        std::vector<std::pair<Kind, int64_t>> expected;
    };
    // In the first case the range is 1200 to 2200 ms. The session events and requests before it
    // stay, because a replay needs them to answer a client, while the depth rows at 10 to 12 ms
    // and the trade at 1000 ms go. The delete at 2500 and the stop at 3000 lie past its end.
    const std::vector<Case> cases = {
        // Offsets: from 1.2 s, to 2.2 s. Before: sessions, requests; the band at 1.5 is in range.
        {"+1.2", "+2.2",
         {{Kind::session, 0}, {Kind::session, 1}, {Kind::tws_sent, 2}, {Kind::tws_sent, 20},
          {Kind::luld_message, 1500}, {Kind::luld_message, 1600}, {Kind::tws_received, 2000}, {Kind::end, 3001}}},
        // Times of day: the band before 14:30:01.700 comes along, placed at the start of the range.
        {"14:30:01.700", "14:30:02.600",
         {{Kind::session, 0}, {Kind::session, 1}, {Kind::tws_sent, 2}, {Kind::tws_sent, 20},
          {Kind::luld_message, 1600}, {Kind::tws_received, 2000}, {Kind::tws_received, 2500}, {Kind::end, 3001}}},
    };
    for (const auto& c : cases) {
        // The start time is part of the name, so the cases don't meet each other's files. The
        // check after the loop uses "cut+1.2.vrec" again as an output that already exists.
        const auto out_file = dir / (std::string("cut") + c.from + ".vrec");
        std::ostringstream out, err;
        ASSERT_EQ(tool::cut(file, out_file, parse_time_spec(c.from), parse_time_spec(c.to), false, out, err),
                  tool::exit_ok)
            << err.str();
        Header h;
        auto got = kinds_and_ms(out_file, &h);
        // Has to stop the test when the list is empty, as the next line writes to its last
        // element.
        ASSERT_FALSE(got.empty());
        got.back().second = 3001;  // the end record is stamped when the cut is written
        EXPECT_EQ(got, c.expected) << c.from;
        EXPECT_EQ(h.symbol, "AAPL");
        // The cut keeps the original start time, and the start of its range goes into a header
        // field of its own.
        EXPECT_EQ(h.start_time_ns, base_wall);
        EXPECT_NE(h.replay_from_ns, 0);
    }
    std::ostringstream out, err;
    EXPECT_EQ(tool::cut(file, dir / "cut+1.2.vrec", std::nullopt, std::nullopt, false, out, err), tool::exit_bad_file);
    EXPECT_NE(err.str().find("the file already exists (--force replaces it)"), std::string::npos) << err.str();
    // Refused even with force set: writing over the file being read would destroy the source.
    EXPECT_EQ(tool::cut(file, file, std::nullopt, std::nullopt, true, out, err), tool::exit_bad_arguments);
}

TEST(RecordTimes, ParsesTimesOfDayAndOffsets) {
    struct Case {
        const char* text;
        std::optional<std::pair<TimeSpec::Kind, int64_t>> expected;
    };
    using K = TimeSpec::Kind;
    constexpr int64_t s = 1'000'000'000;
    // Without a plus two parts are hours and minutes, with one they are minutes and seconds:
    // "09:30" is 34,200 s and "+1:30" is 90 s. A lone number is accepted only as an offset. The
    // hour may have one digit, later parts need two and stay below 60, and a fraction has one to
    // nine digits.
    const std::vector<Case> cases = {
        {"14:30:05", std::pair{K::time_of_day, (14 * 3600 + 30 * 60 + 5) * s}},
        {"09:30", std::pair{K::time_of_day, (9 * 3600 + 30 * 60) * s}},
        {"9:30:00.25", std::pair{K::time_of_day, (9 * 3600 + 30 * 60) * s + s / 4}},
        {"23:59:59.999999999", std::pair{K::time_of_day, 86'400 * s - 1}},
        {"+90", std::pair{K::offset, 90 * s}},
        {"+1:30", std::pair{K::offset, 90 * s}},
        {"+1:00:00.5", std::pair{K::offset, 3600 * s + s / 2}},
        {"+0.001", std::pair{K::offset, 1'000'000}},
        {"24:00:00", std::nullopt},
        {"12:60:00", std::nullopt},
        {"12:00:60", std::nullopt},
        {"12:0:00", std::nullopt},
        {"12:00:5", std::nullopt},
        {"12", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+1:60", std::nullopt},
        {"+-5", std::nullopt},
        {"+1.", std::nullopt},
        {"14:30:05Z", std::nullopt},
        {"+1:2:3:4", std::nullopt},
        {"+0.1234567890", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_time_spec(c.text);
        if (!c.expected) {
            EXPECT_FALSE(got) << c.text;
            // A refused text has no kind or value to compare.
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->kind, c.expected->first) << c.text;
        EXPECT_EQ(got->ns, c.expected->second) << c.text;
    }
    // 23:50 on the first record's date; 00:10 after it falls on the next day.
    const int64_t first = base_wall;  // 14:30 UTC
    // The second and third arguments place a time of day: 23:50 takes the date of the first
    // record. 00:10 on that date would lie before 23:50, so given that start it moves to the
    // following day.
    const int64_t from = resolve_time(*parse_time_spec("23:50"), first);
    EXPECT_EQ(format_utc_ns(from), "2025-12-15T23:50:00.000000000Z");
    EXPECT_EQ(format_utc_ns(resolve_time(*parse_time_spec("00:10"), first, from)), "2025-12-16T00:10:00.000000000Z");
    EXPECT_EQ(resolve_time(*parse_time_spec("+1:30"), first), first + 90 * s);
}

// Runs the real executable with `args` and `redirect` (which stream is read);
// its exit code and that stream's text.
std::pair<int, std::string> run_replay(const std::string& args, const char* redirect) {
    // A shell splits the arguments and applies the redirect. Its order counts: "2>&1 >/dev/null"
    // first points stderr at the pipe and then drops stdout, while the reverse would drop both.
    const std::string command = std::string(VARNHOLT_REPLAY_EXE) + " " + args + " " + redirect;
    FILE* p = ::popen(command.c_str(), "r");
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // Called after the output has been read to its end, so the program can't stall on a full pipe.
    // It also waits for the program and yields its status.
    const int status = ::pclose(p);
    // A program ended by a signal has no exit code and gives -1, which none of the cases expects,
    // so a crash fails the test.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Its exit code and what it printed on stderr.
std::pair<int, std::string> run_tool(const std::string& args) { return run_replay(args, "2>&1 >/dev/null"); }

TEST(ReplayTool, ExitCodesAndErrorsForBadArgumentsAndFiles) {
    TempDir dir;
    const auto good = write_session(dir / "good.vrec");
    std::string damaged = slurp(good);
    // One flipped bit ten bytes before the end leaves the start of the file readable, so the
    // commands have to notice the damage while reading on.
    damaged[damaged.size() - 10] ^= 0x40;
    { std::ofstream(dir / "damaged.vrec", std::ios::binary) << damaged; }
    { std::ofstream(dir / "text.vrec") << "hello\n"; }
    const std::string d = dir.path.string();
    struct Case {
        std::string args;
        int code;
        std::string says;
    };
    // The cases run in order in one folder. Several map calls that fail name o.png as their
    // output, and a later one must succeed with that name, which works only if the failed calls
    // left no file there.
    const std::vector<Case> cases = {
        {"", 2, "A subcommand is required"},
        {"frobnicate " + d + "/good.vrec", 2, "unknown command 'frobnicate' (the commands are info, export, cut, frames and map)"},
        {"info", 2, "FILE is required"},
        {"info " + d + "/missing.vrec", 1, "missing.vrec: cannot open it (No such file or directory)"},
        {"info " + d + "/text.vrec", 1, "byte 0: not a Varnholt recording"},
        {"info " + d + "/damaged.vrec", 1, "damaged data in the block at file byte"},
        {"cut " + d + "/good.vrec " + d + "/o.vrec --from 25:00:00", 2, "'25:00:00' is no time"},
        {"cut " + d + "/good.vrec " + d + "/o.vrec --to +x", 2, "'+x' is no time"},
        {"export " + d + "/good.vrec " + d + "/good.vrec", 1, "cannot create the folder"},
        {"frames " + d + "/good.vrec " + d + "/good.vrec", 2, "the output is the recording itself"},
        {"frames " + d + "/damaged.vrec " + d + "/damaged.bin", 1, "damaged data in the block at file byte"},
        {"map " + d + "/good.vrec", 2, "OUT is required"},
        {"map " + d + "/good.vrec " + d + "/o.png --width wide", 2, "--width"},
        {"map " + d + "/good.vrec " + d + "/o.png --height 100", 2, "--height 100 is out of range (150 to 8000 pixels)"},
        {"map " + d + "/good.vrec " + d + "/o.png --from 25:00:00", 2, "'25:00:00' is no time"},
        {"map " + d + "/text.vrec " + d + "/o.png", 1, "byte 0: not a Varnholt recording"},
        {"info " + d + "/good.vrec", 0, ""},
        {"map " + d + "/good.vrec " + d + "/o.png", 0, ""},
        {"--help", 0, ""},
    };
    for (const auto& c : cases) {
        const auto [code, text] = run_tool(c.args);
        EXPECT_EQ(code, c.code) << c.args << "\n" << text;
        // An empty text means that only the exit code is checked, as for the calls that succeed.
        if (!c.says.empty()) {
            EXPECT_NE(text.find(c.says), std::string::npos) << c.args << "\n" << text;
        }
    }
}

// What the executable prints on standard output, and its exit code.
std::pair<int, std::string> tool_output(const std::string& args) { return run_replay(args, "2>/dev/null"); }

// As Linux programs do: the answer on standard output, exit 0, nothing else done.
TEST(ReplayTool, HelpAndVersionOnStandardOutput) {
    // Stderr is thrown away for these calls, so the text can only have come from standard output.
    const auto [version_code, version] = tool_output("--version");
    EXPECT_EQ(version_code, 0);
    // Compared in full, so an extra line or a missing line break fails too. The version is a macro
    // joined to the literals when the test is compiled.
    EXPECT_EQ(version, "varnholt-replay " VARNHOLT_TEST_PROGRAM_VERSION "\n");
    const auto [help_code, help] = tool_output("--help");
    EXPECT_EQ(help_code, 0);
    EXPECT_TRUE(help.starts_with("varnholt-replay: looks into")) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
}

}  // namespace

// Recordings on real files: what the Recorder writes reads back exactly; a killed
// writer, a full disk, a disk that does not keep up and damaged files each end in
// a clear state, never a crash or a blocked caller.
#include "varnholt/record/reader.hpp"
#include "varnholt/record/recorder.hpp"
#include "varnholt/record/writer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace varnholt::record;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using varnholt::testing::eventually;
using varnholt::testing::TempDir;
using varnholt::testing::slurp;

// Fills the header with fixed values, so that a whole-header comparison after reading back is
// possible. The options mix a number, a boolean and a string, to show that each JSON type survives
// the trip.
Header sample_header() {
    Header h;
    h.program_version = std::string(program_version());
    h.symbol = "AAPL";
    h.tws_host = "127.0.0.1:7497";
    h.server_version = 187;
    h.start_time_ns = 1'765'800'000'123'456'789;
    h.options = {{"depth", 20}, {"smart_depth", true}, {"luld_ws_url", "wss://feed.example/api/ws/luld"}};
    return h;
}

// What a record holds, owned, for comparisons.
struct Owned {
    // The body holds the record's raw bytes. The event and value stay at their defaults except for
    // session records, so expected rows of other kinds can write {} and 0 for them.
    Kind kind{};
    int64_t wall = 0;
    int64_t mono = 0;
    std::string body;
    SessionEvent event{};
    int32_t value = 0;
    std::string text;
    bool operator==(const Owned&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to print a mismatch. The body
// and the event are not printed, so two records that differ just there look the same in a failure
// message.
void PrintTo(const Owned& o, std::ostream* os) {
    *os << "kind " << static_cast<int>(o.kind) << " @" << o.wall << "/" << o.mono << " text=\"" << o.text << "\" value=" << o.value;
}

// Copies the body and text into strings, so the result stays valid when the reader moves on to its
// next record.
Owned own(const Record& r) {
    Owned o{r.kind, r.stamp.wall_ns, r.stamp.mono_ns, std::string(r.body), {}, 0, std::string(r.text)};
    if (r.kind == Kind::session) {
        o.event = r.event;
        o.value = r.value;
    }
    return o;
}

struct ReadBack {
    Header header;
    std::vector<Owned> records;
    std::vector<uint64_t> offsets;  // each record's place in the record stream
    // Starts as error, so a result that was not filled in cannot pass for a clean end.
    ReadStatus status = ReadStatus::error;
    std::string message;
};

// Collects records until the reader reports something other than a record, then keeps that last
// status and its message. The end marker is handed out as a record too, so a cleanly closed file
// yields one more entry than the writer was given.
ReadBack read_all(RecordingReader& reader) {
    ReadBack out;
    out.header = reader.header();
    Record r;
    ReadStatus s;
    // A damaged file may hold at most what the writer wrote; bound the loop anyway.
    for (std::size_t guard = 0; (s = reader.next(r)) == ReadStatus::record && guard < 10'000'000; ++guard) {
        out.records.push_back(own(r));
        out.offsets.push_back(r.offset);
    }
    // If the loop stopped at the guard, this is still ReadStatus::record, which matches none of
    // the endings the tests expect.
    out.status = s;
    out.message = reader.message();
    return out;
}

// The same, a block at a time, as a reader on another thread hands records over.
ReadBack read_all_by_blocks(RecordingReader& reader, std::size_t* blocks = nullptr) {
    ReadBack out;
    out.header = reader.header();
    RecordRun run;
    ReadStatus s;
    for (std::size_t guard = 0; (s = reader.next_records(run)) == ReadStatus::record && guard < 10'000'000; ++guard) {
        // A run handed over with the status record must hold at least one record; an empty one
        // would let the outer loop spin without progress.
        EXPECT_FALSE(run.empty());
        Record r;
        while (run.next(r)) {
            out.records.push_back(own(r));
            out.offsets.push_back(r.offset);
        }
        if (blocks != nullptr) ++*blocks;
    }
    // When the reader reports an ending, the run must be left empty, so that a caller cannot take
    // records from the block before a second time.
    EXPECT_TRUE(run.empty());
    out.status = s;
    out.message = reader.message();
    return out;
}

ReadBack read_file(const fs::path& path) {
    auto reader = RecordingReader::open(path);
    // Throws instead of using ASSERT, which cannot be used in a function that returns a value.
    // GoogleTest reports the exception as a failure of the running test.
    if (!reader) throw std::runtime_error(reader.error());
    return read_all(*reader);
}

RecorderOptions with_overwrite(bool overwrite) {
    RecorderOptions o;
    o.overwrite = overwrite;
    return o;
}

// Both clocks advance 1 ms per step but start from different bases, so wall and monotonic times
// that were swapped would show up. For example, stamp(3) has the monotonic time 5'003'000'000.
Stamp stamp(int64_t i) { return Stamp{1'765'800'000'000'000'000 + i * 1'000'000, 5'000'000'000 + i * 1'000'000}; }

TEST(Recorder, EveryRecordKindReadsBackExactly) {
    TempDir dir;
    const auto path = dir / "session.vrec";
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, where a plain C string would stop at the first one. Each
    // field is its own literal, because a \0 followed directly by a digit would be read as a
    // longer octal escape.
    const std::string depth_frame = "13\0" "1\0" "7\0" "0\0" "NSDQ\0" "0\0" "1\0" "187.52\0" "300\0" "1\0"s;
    const std::string binary(std::string_view("\0\x01\xff\x80 raw", 8));
    auto recorder = Recorder::start(path, sample_header());
    ASSERT_TRUE(recorder) << recorder.error();
    auto& rec = **recorder;
    rec.session_started("AAPL", stamp(0));
    rec.connected("127.0.0.1:7497", 187, stamp(1));
    rec.tws_sent(std::string("10\0" "5\0" "7\0", 7), stamp(2));
    rec.tws_received(depth_frame, stamp(3));
    rec.tws_received(binary, stamp(4));
    // An empty frame is a record of its own and must read back with an empty body, not be dropped.
    rec.tws_received({}, stamp(5));
    rec.luld_message(R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":196.9,"limit_down":178.2}})", stamp(6));
    rec.session_stopped("the user changed the symbol", stamp(7));
    EXPECT_TRUE(rec.recording());
    rec.close("the session ended");
    EXPECT_FALSE(rec.recording());
    // The status puts "Recording stopped: " before the reason given to close(), while the message
    // read from the file is the bare reason.
    EXPECT_EQ(rec.status().stopped_reason, "Recording stopped: the session ended");
    // Counts the eight records made above. The end marker is not included, which is why the file
    // reads back one record longer.
    EXPECT_EQ(rec.status().records, 8u);

    const auto back = read_file(path);
    EXPECT_EQ(back.header, sample_header());
    EXPECT_EQ(back.status, ReadStatus::end);
    EXPECT_EQ(back.message, "the session ended");
    // Session bodies are one event byte, a four-byte little-endian value and then the text. For
    // the connection, 0x03 is the event, bb 00 00 00 is 187 and 14 bytes of address follow, 19 in
    // total. The explicit lengths are needed because the literals contain zero bytes.
    const std::vector<Owned> expected = {
        {Kind::session, stamp(0).wall_ns, stamp(0).mono_ns, std::string("\x01\0\0\0\0AAPL", 9), SessionEvent::started,
         0, "AAPL"},
        {Kind::session, stamp(1).wall_ns, stamp(1).mono_ns, std::string("\x03\xbb\0\0\0" "127.0.0.1:7497", 19),
         SessionEvent::connected, 187, "127.0.0.1:7497"},
        {Kind::tws_sent, stamp(2).wall_ns, stamp(2).mono_ns, std::string("10\0" "5\0" "7\0", 7), {}, 0,
         std::string("10\0" "5\0" "7\0", 7)},
        {Kind::tws_received, stamp(3).wall_ns, stamp(3).mono_ns, depth_frame, {}, 0, depth_frame},
        {Kind::tws_received, stamp(4).wall_ns, stamp(4).mono_ns, binary, {}, 0, binary},
        {Kind::tws_received, stamp(5).wall_ns, stamp(5).mono_ns, "", {}, 0, ""},
        {Kind::luld_message, stamp(6).wall_ns, stamp(6).mono_ns,
         R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":196.9,"limit_down":178.2}})", {}, 0,
         R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":196.9,"limit_down":178.2}})"},
        {Kind::session, stamp(7).wall_ns, stamp(7).mono_ns,
         std::string("\x02\0\0\0\0", 5) + "the user changed the symbol", SessionEvent::stopped, 0,
         "the user changed the symbol"},
    };
    // Must be an ASSERT: the loop below indexes back.records up to the expected size.
    ASSERT_EQ(back.records.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(back.records[i], expected[i]) << "record " << i;
    EXPECT_EQ(back.records.back().kind, Kind::end);
}

TEST(Recorder, DefaultStampIsTheReceiveTime) {
    TempDir dir;
    // Taken before the recorder starts, and again after it closes, so the stamp the recorder takes
    // by itself must lie between the two on both clocks.
    const auto before = Stamp::now();
    auto recorder = Recorder::start(dir / "now.vrec", sample_header());
    ASSERT_TRUE(recorder) << recorder.error();
    (*recorder)->tws_received("x");
    (*recorder)->close();
    const auto after = Stamp::now();
    const auto back = read_file(dir / "now.vrec");
    ASSERT_GE(back.records.size(), 1u);
    EXPECT_GE(back.records[0].wall, before.wall_ns);
    EXPECT_LE(back.records[0].wall, after.wall_ns);
    EXPECT_GE(back.records[0].mono, before.mono_ns);
    EXPECT_LE(back.records[0].mono, after.mono_ns);
}

TEST(Recorder, ManyBlocksFromSeveralThreadsKeepEachThreadsOrder) {
    TempDir dir;
    RecorderOptions o;
    o.flush_interval = 20ms;
    // Room for every record at once (60,000 of about 28 bytes), so no scheduling of
    // the writer thread, however late, can overflow it; the 20 ms flushes still cut
    // the stream into many blocks while the threads write.
    o.buffer_bytes = 4 << 20;
    auto recorder = Recorder::start(dir / "threads.vrec", sample_header(), o);
    ASSERT_TRUE(recorder) << recorder.error();
    constexpr int per_thread = 20'000;
    std::vector<std::thread> threads;
    // Three threads share one recorder with no lock in the test, so the record calls themselves
    // must cope with concurrent callers. The thread number t is captured by value, as the loop
    // variable changes while the threads run.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                (*recorder)->tws_received(text, stamp(i));
                // Paced like a feed, so blocks end between a thread's records.
                if (i % 500 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Checked before close(), after which recording() is false in any case. A failure here shows
    // why recording stopped early, such as an overflow.
    ASSERT_TRUE((*recorder)->recording()) << (*recorder)->status().stopped_reason;
    (*recorder)->close();
    const auto back = read_file(dir / "threads.vrec");
    ASSERT_EQ(back.status, ReadStatus::end) << back.message;
    // The next number expected from each thread. Records of different threads may interleave
    // freely, but within one thread a lost, repeated or reordered record breaks the count. After
    // "1:0", for instance, the next record starting with "1:" must be "1:1".
    std::vector<int> next(3, 0);
    for (const auto& r : back.records) {
        // Skips the end marker, whose body is not of the form thread:number.
        if (r.kind != Kind::tws_received) continue;
        const auto colon = r.body.find(':');
        const int t = std::stoi(r.body.substr(0, colon));
        EXPECT_EQ(std::stoi(r.body.substr(colon + 1)), next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(3, per_thread));
}

// A child process records numbered frames until it is killed with SIGKILL; the file
// reads back as cut short, holding an unbroken run from 0 that includes at least
// what the parent saw on disk before the kill.
TEST(Recorder, KilledWriterReadsBackUpToItsLastBlock) {
    TempDir dir;
    const auto path = dir / "killed.vrec";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner, or the tests would go on in two processes.
    // It loops until killed or leaves through _exit, which skips the exit handlers and buffered
    // output inherited from the parent. Status 2 means the recorder did not start, 3 that
    // recording stopped by itself.
    if (child == 0) {
        RecorderOptions o;
        o.flush_interval = 100ms;
        auto recorder = Recorder::start(path, sample_header(), o);
        if (!recorder) ::_exit(2);
        for (int64_t i = 0;; ++i) {
            (*recorder)->tws_received(std::to_string(i), stamp(i));
            if (i % 200 == 0) ::usleep(1000);  // a feed's pace, so the buffer never overflows
            if (!(*recorder)->recording()) ::_exit(3);
        }
    }
    // Wait until a good number of records is readable, then kill mid-stream.
    std::size_t seen = 0;
    // Opens and reads the file afresh on each try while the child is still writing. A file that
    // does not exist yet, or whose header is not complete, just means trying again.
    const bool enough = eventually([&] {
        if (!fs::exists(path)) return false;
        auto reader = RecordingReader::open(path);
        if (!reader) return false;
        seen = read_all(*reader).records.size();
        return seen >= 5000;
    });
    ::kill(child, SIGKILL);
    // The child is killed and reaped before the first ASSERT below, so a failed check does not
    // leave it running.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(enough) << "only " << seen << " records readable";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);

    const auto back = read_file(path);
    // A killed writer leaves no end marker, so the reader must report the file as cut short and
    // say at which byte.
    EXPECT_EQ(back.status, ReadStatus::truncated) << back.message;
    EXPECT_NE(back.message.find("file byte"), std::string::npos) << back.message;
    // Bytes handed to the kernel outlive the process that wrote them, so the kill must not take
    // away records that were readable before it.
    ASSERT_GE(back.records.size(), seen);
    // The child wrote nothing but numbered frames, so record i must hold the number i as text and
    // carry stamp(i); a gap or a repeat would shift the ones after it.
    for (std::size_t i = 0; i < back.records.size(); ++i) {
        ASSERT_EQ(back.records[i].body, std::to_string(i));
        ASSERT_EQ(back.records[i].mono, stamp(static_cast<int64_t>(i)).mono_ns);
    }
}

TEST(Recorder, FullDiskStopsRecordingWithTheReason) {
    std::atomic<int> calls{0};
    std::string reported;
    RecorderOptions o;
    // /dev/full opens normally and fails each write with "no space left". The start therefore
    // succeeds, and the failure comes later, when data is written out.
    o.overwrite = true;  // /dev/full exists
    o.flush_interval = 10ms;
    // The text is stored before the counter goes up. The test waits for the counter through an
    // atomic, so once it sees 1 the string is complete and can be read without a lock.
    o.on_stopped = [&](const std::string& reason) {
        reported = reason;
        ++calls;
    };
    auto recorder = Recorder::start("/dev/full", sample_header(), o);
    ASSERT_TRUE(recorder) << recorder.error();
    auto& rec = **recorder;
    rec.tws_received("first");
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(reported, "Recording stopped: the disk is full (/dev/full)");
    EXPECT_FALSE(rec.recording());
    EXPECT_EQ(rec.status().stopped_reason, reported);
    // A record call after the stop must return quietly and leave the count as it was.
    const auto records = rec.status().records;
    rec.tws_received("ignored once stopped");
    EXPECT_EQ(rec.status().records, records);
    rec.close();
    // Closing a recorder that has already stopped must not report a second time, nor replace the
    // first reason with its own.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(rec.status().stopped_reason, reported);
}

TEST(Recorder, FilesThatCannotBeCreated) {
    TempDir dir;
    { std::ofstream(dir / "taken.vrec") << "keep me"; }
    fs::create_directory(dir / "folder");
    struct Case {
        const char* name;
        fs::path path;
        bool overwrite;
        std::string reason;
    };
    // The folder row allows overwriting and is still refused, since that option applies to files.
    // The taken file is refused because overwriting is off.
    const std::vector<Case> cases = {
        {"existing file", dir / "taken.vrec", false, "the file already exists"},
        {"missing folder", dir / "nowhere" / "x.vrec", false, "its folder does not exist"},
        {"a folder", dir / "folder", true, "it is a folder"},
    };
    for (const auto& c : cases) {
        auto r = Recorder::start(c.path, sample_header(), with_overwrite(c.overwrite));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "Recording could not start: " + c.reason + " (" + c.path.string() + ")") << c.name;
    }
    // The refused start must not have truncated or changed the existing file.
    EXPECT_EQ(slurp(dir / "taken.vrec"), "keep me");

    auto replaced = Recorder::start(dir / "taken.vrec", sample_header(), with_overwrite(true));
    ASSERT_TRUE(replaced) << replaced.error();
    (*replaced)->close();
    EXPECT_EQ(read_file(dir / "taken.vrec").status, ReadStatus::end);
}

// The file is a FIFO nobody reads: the writer thread blocks in write() as on a disk
// that does not keep up. The record calls still return at once, the tiny buffer
// overflows and recording stops with the reason; once the "disk" drains, the
// writer finishes and what came before the overflow reads back.
TEST(Recorder, OverflowWhileTheDiskIsStuckStopsWithoutBlockingTheCaller) {
    TempDir dir;
    const auto path = dir / "stuck.vrec";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The reading end must be open before the recorder opens the path, because opening a FIFO for
    // writing waits for a reader or fails without one. O_NONBLOCK lets this open return at once
    // though no writer exists yet.
    const int drain = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(drain, 0);
    std::atomic<int> calls{0};
    RecorderOptions o;
    // The FIFO already exists at this path, so without overwrite the start would be refused.
    o.overwrite = true;
    o.buffer_bytes = 16 * 1024;
    o.flush_interval = 5ms;
    o.on_stopped = [&](const std::string&) { ++calls; };
    auto recorder = Recorder::start(path, sample_header(), o);
    ASSERT_TRUE(recorder) << recorder.error();
    auto& rec = **recorder;

    // Incompressible frames fill the pipe (64 KiB) and then the buffers.
    std::mt19937_64 rng(7);
    std::string frame(512, '\0');
    std::size_t calls_made = 0;
    // Each try records 64 frames of 512 bytes, 32 KiB, twice the 16 KiB buffer, so the overflow
    // comes soon after the writer is stuck. If a record call waited for the disk, this loop would
    // hang, as nothing drains the pipe yet.
    const bool stopped = eventually([&] {
        for (int i = 0; i < 64; ++i) {
            for (auto& c : frame) c = static_cast<char>(rng());
            rec.tws_received(frame);
            ++calls_made;
        }
        return !rec.recording();
    });
    ASSERT_TRUE(stopped) << calls_made << " frames and still recording";
    EXPECT_EQ(rec.status().stopped_reason,
              "Recording stopped: the disk could not keep up with the data (" + path.string() + ")");

    // Drain the pipe into a file until the writer has finished and closed its end.
    const auto copy = dir / "copy.vrec";
    std::ofstream out(copy, std::ios::binary);
    // Closing needs the writer to finish, and the writer needs room in the pipe, which the loop
    // below makes. On this thread, before the loop, the two would wait for each other.
    std::thread closer([&] { rec.close(); });
    char buf[65536];
    for (;;) {
        // Three outcomes matter: bytes to copy, 0 once the writer has closed its end, and EAGAIN
        // while the pipe is empty but the writer still holds it open.
        const ssize_t n = ::read(drain, buf, sizeof buf);
        if (n > 0) {
            out.write(buf, n);
            continue;
        }
        if (n == 0) break;  // writer closed
        if (errno == EAGAIN) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        FAIL() << "reading the pipe: " << std::strerror(errno);
    }
    closer.join();
    ::close(drain);
    // Flushes the copy to disk before it is read back; bytes still in the stream's buffer would
    // make it look truncated.
    out.close();
    EXPECT_EQ(calls.load(), 1);
    const auto back = read_file(copy);
    EXPECT_EQ(back.status, ReadStatus::end) << back.message;
    // Here the file carries the full stop message with its prefix, unlike a file ended by close()
    // with a reason.
    EXPECT_EQ(back.message, "Recording stopped: the disk could not keep up with the data (" + path.string() + ")");
    EXPECT_GT(back.records.size(), 1u);
    EXPECT_EQ(back.records.size(), rec.status().records + 1);  // every accepted record, and the end
}

TEST(RecordingReader, RefusesANewerFormatNamingBothVersions) {
    std::string bytes = encode_prefix(sample_header());
    // Byte 8 is the low byte of the format version, so the prefix now claims version 2. The
    // version has to be checked first, since a newer format may lay out the rest differently.
    bytes[8] = 2;
    auto r = RecordingReader::from_memory(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "recording: the recording has format version 2, newer than this program reads (version 1): open it "
              "with a newer Varnholt");
}

TEST(RecordingReader, ClearErrorsForFilesThatAreNoRecording) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::string prefix = encode_prefix(sample_header());
    // The header length sits in four little-endian bytes from byte 10. Setting the first three to
    // ff while the fourth stays 0 gives 0xFFFFFF, 16777215. No header bytes follow, so the length
    // must be refused by its value, before the missing bytes are noticed.
    std::string long_header = prefix.substr(0, prefix_size);
    long_header[10] = '\xff';
    long_header[11] = '\xff';
    long_header[12] = '\xff';
    // Keeps the first ten bytes and gives a correct length of 2, so the reader gets as far as byte
    // 14, where the header text starts, and fails on the JSON "{[" itself.
    std::string not_json = prefix.substr(0, 10) + std::string("\x02\0\0\0", 4) + "{[";
    const std::vector<Case> cases = {
        {"empty", "", "the file ends inside its header (after 0 bytes)"},
        {"text", "symbol,price\nAAPL,1\n", "byte 0: not a Varnholt recording"},
        {"cut header", prefix.substr(0, prefix.size() - 3), "the file ends inside its header"},
        {"huge header", long_header, "byte 10: header length 16777215 is above the limit"},
        {"not JSON", not_json, "byte 14: the header is not a JSON object"},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".vrec");
        { std::ofstream(path, std::ios::binary) << c.bytes; }
        auto r = RecordingReader::open(path);
        ASSERT_FALSE(r) << c.name;
        // The error must name the file, as well as what is wrong with it.
        EXPECT_NE(r.error().find(path.string() + ": "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    auto missing = RecordingReader::open(dir / "missing.vrec");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("cannot open it (No such file or directory)"), std::string::npos);
}

// A small file of three blocks, cut at every length and with each bit of each byte
// flipped: the reader ends with an error or a clean end, never crashes, never loops,
// and every record it hands out is one the writer wrote, in order; read a block at
// a time, the same records and the same ending.
TEST(RecordingReader, EveryTruncationAndBitFlipEndsCleanly) {
    TempDir dir;
    const auto path = dir / "small.vrec";
    std::vector<Owned> written;
    {
        // Uses the writer directly instead of the Recorder, so that blocks end where the test says
        // and not where a timer cuts them.
        auto w = RecordingWriter::create(path, false);
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->write_header(sample_header()));
        int n = 0;
        for (int block = 0; block < 3; ++block) {
            for (int i = 0; i < 4; ++i, ++n) {
                // Bodies get 0, 1 or 2 trailing zero bytes, so lengths vary and zeros at the end
                // of a frame are covered. Frame 5, for example, ends in two.
                const std::string body = "frame " + std::to_string(n) + std::string(n % 3, '\0');
                ASSERT_TRUE(w->append(Kind::tws_received, stamp(n), body));
                written.push_back({Kind::tws_received, stamp(n).wall_ns, stamp(n).mono_ns, body, {}, 0, body});
            }
            ASSERT_TRUE(w->end_block());
        }
        ASSERT_TRUE(w->finish("closed", stamp(99)));
        // The end marker reads back as a record, which makes 13 in total: three blocks of four
        // frames and this one.
        written.push_back({Kind::end, stamp(99).wall_ns, stamp(99).mono_ns, "closed", {}, 0, "closed"});
    }
    const std::string good = slurp(path);
    // Where the blocks begin, needed at the end to append them a second time.
    const std::size_t header_end = encode_prefix(sample_header()).size();
    {
        // The undamaged file must read back whole first, both ways; otherwise the checks on
        // damaged copies would prove nothing.
        auto whole = RecordingReader::from_memory(good);
        ASSERT_TRUE(whole);
        const auto back = read_all(*whole);
        ASSERT_EQ(back.status, ReadStatus::end);
        ASSERT_EQ(back.records, written);
        auto by_blocks = RecordingReader::from_memory(good);
        ASSERT_TRUE(by_blocks);
        std::size_t blocks = 0;
        const auto again = read_all_by_blocks(*by_blocks, &blocks);
        EXPECT_EQ(again.status, ReadStatus::end);
        EXPECT_EQ(again.records, written);
        EXPECT_EQ(again.offsets, back.offsets);
        EXPECT_EQ(blocks, 4u);  // the three blocks of four frames, and the end's
    }

    // Checks one damaged copy. A failed ASSERT leaves just this call, so the remaining copies are
    // still tried.
    auto check = [&](const std::string& bytes, const std::string& what) {
        auto reader = RecordingReader::from_memory(bytes);
        // Damage in the prefix may be refused on opening, which is fine as long as the error says
        // something.
        if (!reader) {
            EXPECT_FALSE(reader.error().empty()) << what;
            return;
        }
        const auto back = read_all(*reader);
        // Block by block: the same records and the same ending.
        auto by_blocks = RecordingReader::from_memory(bytes);
        ASSERT_TRUE(by_blocks) << what;
        const auto again = read_all_by_blocks(*by_blocks);
        ASSERT_EQ(again.records, back.records) << what;
        ASSERT_EQ(again.offsets, back.offsets) << what;
        ASSERT_EQ(again.status, back.status) << what;
        ASSERT_EQ(again.message, back.message) << what;
        // Together with the loop below, this demands that the records are a leading part of what
        // was written: none added, changed, skipped or out of order.
        ASSERT_LE(back.records.size(), written.size()) << what;
        for (std::size_t i = 0; i < back.records.size(); ++i) {
            ASSERT_EQ(back.records[i], written[i]) << what << ", record " << i;
        }
        // A clean end is accepted just when nothing is missing, so lost records cannot pass as a
        // complete file.
        if (back.status == ReadStatus::end) {
            // A flip the data does not depend on (a frame's window size) may read as whole.
            ASSERT_EQ(back.records.size(), written.size()) << what;
        } else {
            EXPECT_TRUE(back.message.find("file byte") != std::string::npos ||
                        back.message.find("stream offset") != std::string::npos)
                << what << ": " << back.message;
        }
    };
    // Runs from the empty file up to one byte short of the full length.
    for (std::size_t n = 0; n < good.size(); ++n) {
        check(good.substr(0, n), "cut to " + std::to_string(n) + " bytes");
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = good;
            // Flips a single bit in a fresh copy, so damage does not add up from one check to the
            // next.
            bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
            check(bad, "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped");
        }
    }
    // Data after the end marker: one stray byte, then a second set of valid blocks. The 13-record
    // limit in the check means that frames from the second set must not be handed out.
    check(good + "x", "a byte after the end");
    check(good + good.substr(header_end), "the blocks twice");
}

}  // namespace

/*
 * Draws a recording as a PNG and puts it on disk without ever replacing a file. draw_map checks
 * the options, reads the records of the wanted stretch into a MapReplay, clips the frame to what
 * the recording covers and has render_map paint the replay's history. map wraps it: it refuses an
 * existing output first, then passes the finished bytes to write_new_file, so the disk is touched
 * only after the drawing succeeded. Problems are printed where they are found, and callers only
 * hand the exit code on.
 */
#include "map_command.hpp"

#include "map_replay.hpp"
#include "read_ahead.hpp"
#include "replay_tool.hpp"
#include "varnholt/record/reader.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace varnholt::replay_tool {

namespace {

namespace fs = std::filesystem;
using record::ReadStatus;
using record::Record;

// Cuts by position, so it relies on the fixed width of the date in front. Digits after the
// millisecond are dropped, not rounded.
std::string clock_of(std::int64_t ns) {
    const std::string utc = record::format_utc_ns(ns);  // 2025-12-15T14:30:05.123456789Z
    return utc.substr(11, 12);                          // 14:30:05.123
}

// Writes `bytes` to a new file beside `out` and links it in under its name: the
// name appears with the whole picture or not at all, and link() never replaces a
// file that came meanwhile. The temporary name goes in every case.
std::string write_new_file(const fs::path& out, const std::string& bytes) {
    // A bare name such as "map.png" has no parent path. The temporary file must lie in the same
    // folder as the output because link() cannot cross file systems.
    const fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    // mkstemp wants the six X at the end and overwrites them in place, hence a string that can be
    // changed. For "map.png" the pattern is "./.map.png.XXXXXX".
    std::string temp = (dir / ("." + out.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return fmt::format("cannot create a file in {} ({})", dir.string(), std::strerror(errno));
    }
    std::string failure;
    // write may take only part of the bytes; done counts what was taken, and the next round goes
    // on from there.
    for (std::size_t done = 0; done < bytes.size() && failure.empty();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted by a signal before anything was written: the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 with bytes left also ends the loop, which would otherwise spin without
        // progress.
        if (n <= 0) {
            failure = fmt::format("writing {} failed ({})", out.string(), std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is forced to disk before the name is linked in, so the name does not appear ahead
    // of its content.
    if (failure.empty() && ::fsync(fd) != 0) {
        failure = fmt::format("writing {} failed ({})", out.string(), std::strerror(errno));
    }
    // Closed on every path, so the descriptor does not leak; an earlier failure keeps its message.
    if (::close(fd) != 0 && failure.empty()) {
        failure = fmt::format("writing {} failed ({})", out.string(), std::strerror(errno));
    }
    if (failure.empty() && ::link(temp.c_str(), out.c_str()) != 0) {
        failure = errno == EEXIST ? fmt::format("{} already exists (map never replaces a file)", out.string())
                                  : fmt::format("cannot write {} ({})", out.string(), std::strerror(errno));
    }
    ::unlink(temp.c_str());
    // An empty string means success.
    return failure;
}

}  // namespace

// The cheap checks of the size come before the file is opened. The notes at the end are printed
// only once a picture exists, so a failed run gives its error alone.
std::variant<DrawnMap, int> draw_map(const fs::path& file, const MapOptions& options, std::ostream& err) {
    const auto bad_argument = [&](const std::string& message) {
        fmt::print(err, "varnholt-replay: {}\n", message);
        return exit_bad_arguments;
    };
    if (options.width < map_min_width || options.width > map_max_width) {
        return bad_argument(
            fmt::format("--width {} is out of range ({} to {} pixels)", options.width, map_min_width, map_max_width));
    }
    if (options.height < map_min_height || options.height > map_max_height) {
        return bad_argument(fmt::format("--height {} is out of range ({} to {} pixels)", options.height, map_min_height,
                                        map_max_height));
    }
    auto reader = record::RecordingReader::open(file);
    if (!reader) {
        fmt::print(err, "varnholt-replay: {}\n", reader.error());
        return exit_bad_file;
    }
    const record::Header& header = reader->header();
    Record r;
    // Records of kind end are passed over here and in the loop below. The first other record gives
    // first_ns, against which both --from and --to are resolved.
    ReadStatus s = reader->next(r);
    while (s == ReadStatus::record && r.kind == record::Kind::end) s = reader->next(r);
    if (s == ReadStatus::error) {
        fmt::print(err, "varnholt-replay: {}\n", reader->message());
        return exit_bad_file;
    }
    // A recording cut short before its first record ends here too, not only an empty one.
    if (s != ReadStatus::record) {
        fmt::print(err, "varnholt-replay: {} holds no records: there is nothing to draw\n", file.string());
        return exit_bad_file;
    }

    const std::int64_t first_ns = r.stamp.wall_ns;
    const std::int64_t from_ns = options.from ? record::resolve_time(*options.from, first_ns) : first_ns;
    std::int64_t to_ns = from_ns + map_max_stretch_ns;
    if (options.to) {
        // The end is not included, so an end equal to the start would leave nothing and is refused
        // as well. A stretch of exactly 24 hours passes.
        to_ns = record::resolve_time(*options.to, first_ns, from_ns);
        if (to_ns <= from_ns) {
            return bad_argument(fmt::format("--to {} is not after --from {}", clock_of(to_ns), clock_of(from_ns)));
        }
        if (to_ns - from_ns > map_max_stretch_ns) {
            return bad_argument("the stretch is longer than 24 hours: draw it in parts with --from and --to");
        }
    }

    MapReplay replay(header.symbol, header.server_version, from_ns, to_ns);
    // Copied before the reader is moved into ReadAhead; the header is not used after that move.
    const std::string symbol = header.symbol;
    std::int64_t last_ns = first_ns;
    // This record was already read to find first_ns, so the loop below will not see it again.
    replay.add(r);
    ReadAhead records(std::move(*reader));
    bool past_stretch = false;  // records go on after the picture's end
    while ((s = records.next(r)) == ReadStatus::record) {
        if (r.kind == record::Kind::end) continue;
        // The latest stamp so far, which holds even if a later record carries an earlier time.
        last_ns = std::max(last_ns, r.stamp.wall_ns);
        // Reading goes on for one column beyond the end. The record that ends it is not added;
        // only its time is passed on. From then on last_ns is that record's time, not the end of
        // the recording.
        if (r.stamp.wall_ns >= to_ns + map_column_ns) {
            replay.advance(r.stamp.wall_ns);
            past_stretch = true;
            break;
        }
        replay.add(r);
    }
    // Damage gives up the whole picture, while a truncated recording is drawn as far as it goes
    // and only earns a note at the end.
    if (s == ReadStatus::error) {
        fmt::print(err, "varnholt-replay: {}\n", records.message());
        return exit_bad_file;
    }
    replay.finish();

    // The picture covers the stretch asked for, within the recording.
    const std::int64_t recording_end = (last_ns + map_column_ns - 1) / map_column_ns * map_column_ns;
    // recording_end is rounded up to a whole column: if a column were 100 ns, 250 would become 300
    // and 300 would stay. With a single record right on a column edge it equals first_ns, and the
    // + 1 still lets the default start through.
    if (from_ns >= std::max(recording_end, first_ns + 1) || to_ns <= first_ns) {
        const std::string stretch = options.to ? fmt::format("the stretch {} - {}", clock_of(from_ns), clock_of(to_ns))
                                               : fmt::format("--from {}", clock_of(from_ns));
        return bad_argument(
            fmt::format("{} is outside the recording ({} - {})", stretch, clock_of(first_ns), clock_of(last_ns)));
    }
    DrawnMap drawn;
    drawn.frame.symbol = symbol;
    drawn.frame.from_ns = std::max(from_ns, first_ns);
    drawn.frame.to_ns = std::min(to_ns, std::max(recording_end, first_ns + map_column_ns));
    // MapLayout::x_of divides by the length of the frame, so it must be above zero.
    if (drawn.frame.to_ns <= drawn.frame.from_ns) drawn.frame.to_ns = drawn.frame.from_ns + map_column_ns;
    drawn.frame.width = options.width;
    drawn.frame.height = options.height;
    try {
        drawn.picture = render_map(replay.history(), drawn.frame);
    } catch (const std::exception& e) {
        fmt::print(err, "varnholt-replay: cannot draw the map: {}\n", e.what());
        return exit_bad_file;
    }

    if (!options.to && past_stretch) {
        fmt::print(err,
                   "varnholt-replay: note: the recording runs on past 24 hours from the start of the map, "
                   "which shows those 24 (choose a stretch with --from and --to)\n");
    }
    if (replay.started_mid_stream()) {
        fmt::print(err,
                   "varnholt-replay: note: the recording began in the middle of a depth stream; the book is not "
                   "whole until the stream starts over, so those columns show no book\n");
    }
    for (const auto& other : replay.other_symbols()) {
        fmt::print(err, "varnholt-replay: note: the session of {} in the recording is left out\n", other);
    }
    if (replay.undecodable() > 0) {
        fmt::print(err, "varnholt-replay: note: {} frames did not decode and were left out\n", replay.undecodable());
    }
    if (s == ReadStatus::truncated) fmt::print(err, "varnholt-replay: note: {}\n", records.message());
    return drawn;
}

int map(const fs::path& file, const fs::path& out_png, const MapOptions& options, std::ostream& out,
        std::ostream& err) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link in the output's place counts as
    // existing. Checking now saves reading the recording for nothing; link() in write_new_file
    // decides again at the end.
    if (fs::exists(fs::symlink_status(out_png, ec))) {
        // Compares the files themselves, not their names, so another spelling of the path or a
        // link to the recording is found too.
        if (fs::equivalent(file, out_png, ec)) {
            fmt::print(err, "varnholt-replay: the output is the recording itself\n");
            return exit_bad_arguments;
        }
        fmt::print(err, "varnholt-replay: {} already exists (map never replaces a file)\n", out_png.string());
        return exit_bad_file;
    }
    auto result = draw_map(file, options, err);
    // draw_map has already printed the reason.
    if (const int* code = std::get_if<int>(&result)) return *code;
    const DrawnMap& drawn = std::get<DrawnMap>(result);
    if (const std::string failure = write_new_file(out_png, drawn.picture.png); !failure.empty()) {
        fmt::print(err, "varnholt-replay: {}\n", failure);
        return exit_bad_file;
    }
    fmt::print(out, "{}: {} x {}, {} from {} to {} UTC, {} columns of {:g} s, brightest at {} shares\n",
               out_png.string(), drawn.frame.width, drawn.frame.height, drawn.frame.symbol,
               clock_of(drawn.frame.from_ns), clock_of(drawn.frame.to_ns), drawn.picture.columns,
               static_cast<double>(drawn.picture.layout.resolution_ns) / 1e9, drawn.picture.top_size);
    return exit_ok;
}

}  // namespace varnholt::replay_tool

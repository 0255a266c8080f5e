/*
 * Runs four commands over a recording: a summary, an export of rows to CSV, a copy of a time
 * range, and a plain stream of the received frames. They pull records in file order until the
 * reader's status is no longer `record`, and that last status decides how the command ends. A
 * recording that stops early still succeeds with what was read, while damage met on the way gives
 * exit_bad_file. The commands that write check their output before opening it, because opening
 * replaces what was there.
 */
#include "replay_tool.hpp"

#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/luld/message.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/record/writer.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnholt::replay_tool {

namespace {

namespace fs = std::filesystem;
namespace msg = ibkr::msg;
namespace wire = ibkr::wire;
using record::Kind;
using record::ReadStatus;
using record::Record;
using record::RecordingReader;

// TWS's name of a message received or sent; empty for one this client does not know.
std::string_view message_name(Kind kind, int32_t id) {
    // Sent and received ids are looked up in separate tables, so the direction has to come with
    // the number: the same id can name a different message each way.
    if (kind == Kind::tws_sent) return msg::request_name(id);
    const auto* inbound = msg::inbound_kind(id);
    return inbound ? inbound->name : std::string_view();
}

// Data that only matters from the moment it arrives (a cut drops it before its start).
bool is_stream_data(int32_t id) {
    const auto* inbound = msg::inbound_kind(id);
    return inbound && inbound->stream_data;
}

// RFC 4180: quoted when it holds a comma, quote or line break.
std::string csv(std::string_view text) {
    // Text without special characters comes back unchanged. Otherwise it is wrapped in quotes and
    // each quote inside is doubled: a"b becomes "a""b", and a,b becomes "a,b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The first three columns of every CSV row. Their order must match time_utc,wall_ns,mono_ns in the
// header lines that export_csv writes.
std::string times(const Record& r) {
    return fmt::format("{},{},{}", record::format_utc_ns(r.stamp.wall_ns), r.stamp.wall_ns, r.stamp.mono_ns);
}

// Opens `file`; on failure prints the error and returns nullopt.
std::optional<RecordingReader> open_or_report(const fs::path& file, std::ostream& err) {
    auto reader = RecordingReader::open(file);
    if (!reader) {
        fmt::print(err, "varnholt-replay: {}\n", reader.error());
        return std::nullopt;
    }
    return std::move(*reader);
}

// An output that is the recording itself would be truncated before it is read.
bool is_the_recording(const fs::path& file, const fs::path& out_file, std::ostream& err) {
    std::error_code ec;
    // The test is for the same file on disk, not the same text, so another spelling of the path or
    // a link to the recording is also caught. An output that does not exist yet cannot be the
    // recording.
    if (!fs::exists(out_file, ec) || !fs::equivalent(file, out_file, ec)) return false;
    fmt::print(err, "varnholt-replay: the output is the recording itself ({})\n", out_file.string());
    return true;
}

// How the reading ended, for people; the exit code that goes with it.
int report_ending(ReadStatus s, const RecordingReader& reader, std::ostream& out, std::ostream& err) {
    switch (s) {
        case ReadStatus::end:
            fmt::print(out, "Ending:          closed ({})\n", reader.message());
            return exit_ok;
        case ReadStatus::truncated:
            fmt::print(out, "Ending:          stops early: {}\n", reader.message());
            return exit_ok;
        default:
            fmt::print(out, "Ending:          damaged\n");
            fmt::print(err, "varnholt-replay: {}\n", reader.message());
            return exit_bad_file;
    }
}

}  // namespace

// The header is printed before any record is read, and the counts are gathered in one pass and
// printed after it. A recording damaged half-way therefore still shows its header and the counts
// up to the damage, and only then the error and its exit code.
int info(const fs::path& file, std::ostream& out, std::ostream& err, bool symbol_only) {
    auto reader = open_or_report(file, err);
    if (!reader) return exit_bad_file;
    const auto& h = reader->header();
    if (symbol_only) {
        fmt::print(out, "{}\n", h.symbol);
        return exit_ok;
    }
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    fmt::print(out, "File:            {} ({} bytes)\n", file.string(), ec ? 0 : size);
    fmt::print(out, "Program version: {}\n", h.program_version);
    fmt::print(out, "Symbol:          {}\n", h.symbol);
    fmt::print(out, "TWS host:        {}\n", h.tws_host);
    fmt::print(out, "Server version:  {}\n", h.server_version);
    fmt::print(out, "Started:         {}\n", record::format_utc_ns(h.start_time_ns));
    fmt::print(out, "Options:         {}\n", h.options.dump());
    if (h.replay_from_ns != 0) fmt::print(out, "Cut from:        {}\n", record::format_utc_ns(h.replay_from_ns));

    // Ordered maps, so the report lists ids and event names in the same ascending order on every
    // run.
    std::map<Kind, uint64_t> kinds;
    std::map<int32_t, uint64_t> received, sent;
    std::map<std::string, uint64_t> events;
    uint64_t unreadable = 0;
    std::optional<Record> first;
    Record last;
    Record r;
    ReadStatus s;
    while ((s = reader->next(r)) == ReadStatus::record) {
        // The closing record is no data: it stays out of the total and does not become the last
        // record shown.
        if (r.kind == Kind::end) continue;
        if (!first) first = r;  // its views are not used later
        last = r;
        ++kinds[r.kind];
        if (r.kind == Kind::tws_received || r.kind == Kind::tws_sent) {
            // A frame too malformed to give an id still counts as a frame of its direction above.
            // It is listed apart, so the per-id counts of both directions plus `unreadable` add up
            // to the frames received and sent.
            const auto id = msg::message_id(r.body);
            if (!id) {
                ++unreadable;
            } else {
                ++(r.kind == Kind::tws_received ? received : sent)[*id];
            }
        } else if (r.kind == Kind::session) {
            ++events[record::event_name(r.event)];
        }
    }
    if (first) {
        fmt::print(out, "First record:    {}\n", record::format_utc_ns(first->stamp.wall_ns));
        fmt::print(out, "Last record:     {}\n", record::format_utc_ns(last.stamp.wall_ns));
        // Taken from mono_ns, while the two lines above show wall_ns, so the duration need not
        // equal the difference between the printed times if the wall clock was set during the
        // recording.
        fmt::print(out, "Duration:        {}\n", record::format_duration_ns(last.stamp.mono_ns - first->stamp.mono_ns));
    } else {
        fmt::print(out, "Records:         none\n");
    }
    uint64_t total = 0;
    for (const auto& [k, n] : kinds) total += n;
    fmt::print(out, "Records:         {}\n", total);
    // An id without a known name is still listed, as "message 999" for id 999, so no count
    // disappears from the report.
    auto by_id = [&](const std::map<int32_t, uint64_t>& counts, Kind kind) {
        for (const auto& [id, n] : counts) {
            const auto name = message_name(kind, id);
            const std::string label = name.empty() ? fmt::format("message {}", id) : fmt::format("{} ({})", name, id);
            fmt::print(out, "    {:<26}{:>12}\n", label, n);
        }
    };
    // Indexing the map adds a zero for a kind that never occurred, so the line prints 0 instead of
    // being left out.
    fmt::print(out, "  TWS frames received   {:>12}\n", kinds[Kind::tws_received]);
    by_id(received, Kind::tws_received);
    fmt::print(out, "  TWS frames sent       {:>12}\n", kinds[Kind::tws_sent]);
    by_id(sent, Kind::tws_sent);
    if (unreadable > 0) fmt::print(out, "    {:<26}{:>12}\n", "without a message id", unreadable);
    fmt::print(out, "  LULD messages         {:>12}\n", kinds[Kind::luld_message]);
    fmt::print(out, "  Session events        {:>12}\n", kinds[Kind::session]);
    for (const auto& [name, n] : events) fmt::print(out, "    {:<26}{:>12}\n", name, n);
    return report_ending(s, *reader, out, err);
}

int export_csv(const fs::path& file, const fs::path& dir, bool overwrite, std::ostream& out, std::ostream& err) {
    auto reader = open_or_report(file, err);
    if (!reader) return exit_bad_file;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        fmt::print(err, "varnholt-replay: cannot create the folder {} ({})\n", dir.string(), ec.message());
        return exit_bad_file;
    }
    const fs::path paths[] = {dir / "depth.csv", dir / "trades.csv", dir / "luld.csv"};
    // All three names are checked before any file is opened. Opening truncates, so checking each
    // file just before its own opening could empty depth.csv and then refuse because of luld.csv.
    for (const auto& p : paths) {
        if (!overwrite && fs::exists(p)) {
            fmt::print(err, "varnholt-replay: {} already exists (--force replaces it)\n", p.string());
            return exit_bad_file;
        }
    }
    // Binary mode keeps the line ends as the single \n written below on every platform.
    std::ofstream depth(paths[0], std::ios::binary | std::ios::trunc);
    std::ofstream trades(paths[1], std::ios::binary | std::ios::trunc);
    std::ofstream luld(paths[2], std::ios::binary | std::ios::trunc);
    if (!depth || !trades || !luld) {
        fmt::print(err, "varnholt-replay: cannot write the CSV files in {}\n", dir.string());
        return exit_bad_file;
    }
    depth << "time_utc,wall_ns,mono_ns,req_id,message,position,market_maker,operation,side,price,size,smart_depth\n";
    trades << "time_utc,wall_ns,mono_ns,req_id,tick_type,trade_time,price,size,exchange,special_conditions,"
              "past_limit,unreported\n";
    luld << "time_utc,wall_ns,mono_ns,symbol,limit_up,limit_down,indicator\n";

    uint64_t depth_rows = 0, trade_rows = 0, bands = 0, undecodable = 0;
    // The rows exported are laid out alike at every server version this client speaks.
    const int32_t server_version = reader->header().server_version;
    // One message object serves every frame and is filled anew by each decode, so nothing in it
    // may be kept past the next turn of the loop.
    msg::Inbound message;
    Record r;
    ReadStatus s;
    while ((s = reader->next(r)) == ReadStatus::record) {
        if (r.kind == Kind::luld_message) {
            const auto m = luld::parse_feed_message(r.text);
            // Feed messages of other kinds hold no band and give no row.
            if (m.kind != luld::MessageKind::band) continue;
            luld << times(r) << ',' << csv(m.band.symbol) << ',' << wire::format_double(m.band.limit_up) << ','
                 << wire::format_double(m.band.limit_down) << ',' << csv(m.band.indicator.value_or("")) << '\n';
            ++bands;
            continue;
        }
        if (r.kind != Kind::tws_received) continue;
        wire::FieldReader f(r.body);
        msg::decode_inbound(f, server_version, message);
        const auto answers = message.kind ? message.kind->answers : msg::RequestKind::none;
        // Frames that answer other requests are passed over before the decoding result is looked
        // at. The undecodable count thus covers only depth and tick-by-tick frames, those that
        // could have been missing rows.
        if (answers != msg::RequestKind::depth && answers != msg::RequestKind::tick_by_tick) continue;
        if (!message.request_id || !f.ok()) {
            ++undecodable;
            continue;
        }
        const int32_t req = *message.request_id;
        if (const auto* d = std::get_if<ibkr::DepthRow>(&message.value)) {
            // This message has no market maker and no smart-depth flag. The double comma after the
            // position and the comma at the end leave those two columns empty, so the row keeps
            // the 12 columns of the header and lines up with the L2 rows.
            depth << times(r) << ',' << req << ",MARKET_DEPTH," << d->position << ",," << d->operation << ','
                  << d->side << ',' << wire::format_double(d->price) << ',' << wire::format_double(d->size) << ",\n";
            ++depth_rows;
        } else if (const auto* l2 = std::get_if<ibkr::DepthRowL2>(&message.value)) {
            depth << times(r) << ',' << req << ",MARKET_DEPTH_L2," << l2->position << ','
                  << csv(l2->market_maker.view()) << ',' << l2->operation << ',' << l2->side << ','
                  << wire::format_double(l2->price) << ',' << wire::format_double(l2->size) << ','
                  << (l2->smart_depth ? 1 : 0) << '\n';
            ++depth_rows;
        } else if (const auto* t = std::get_if<ibkr::TradeTick>(&message.value)) {
            if (t->tick_type != 1 && t->tick_type != 2) continue;  // bid/ask and midpoint ticks are no trades
            trades << times(r) << ',' << req << ',' << (t->tick_type == 1 ? "Last" : "AllLast") << ',' << t->time
                   << ',' << wire::format_double(t->price) << ',' << wire::format_double(t->size) << ','
                   << csv(t->exchange) << ',' << csv(t->special_conditions) << ',' << (t->past_limit ? 1 : 0) << ','
                   << (t->unreported ? 1 : 0) << '\n';
            ++trade_rows;
        }
    }
    // Closed before the check, because the last buffered rows are written only here: a full disk
    // may not show in the stream state until the close.
    depth.close();
    trades.close();
    luld.close();
    if (!depth || !trades || !luld) {
        fmt::print(err, "varnholt-replay: writing the CSV files in {} failed\n", dir.string());
        return exit_bad_file;
    }
    fmt::print(out, "{}: {} depth rows\n{}: {} trades\n{}: {} LULD bands\n", paths[0].string(), depth_rows,
               paths[1].string(), trade_rows, paths[2].string(), bands);
    if (undecodable > 0) fmt::print(err, "varnholt-replay: {} frames did not decode and were left out\n", undecodable);
    return report_ending(s, *reader, out, err);
}

// Works in one pass: the times are resolved, the header is written, then records before the range
// are filtered, those inside it are copied unchanged, and the first one at or past the end stops
// the loop.
int cut(const fs::path& file, const fs::path& out_file, std::optional<record::TimeSpec> from,
        std::optional<record::TimeSpec> to, bool overwrite, std::ostream& out, std::ostream& err) {
    auto reader = open_or_report(file, err);
    if (!reader) return exit_bad_file;
    // Must come before create(), which with `overwrite` may replace the very file the reader has
    // open.
    if (is_the_recording(file, out_file, err)) return exit_bad_arguments;
    auto writer = record::RecordingWriter::create(out_file, overwrite);
    if (!writer) {
        fmt::print(err, "varnholt-replay: cannot create {}: {}{}\n", out_file.string(), writer.error(),
                   writer.error() == "the file already exists" ? " (--force replaces it)" : "");
        return exit_bad_file;
    }
    // For errors of the output only: the writer is abandoned instead of finished, so a failed copy
    // is not closed as if it were complete.
    auto fail_write = [&](const std::string& what) {
        fmt::print(err, "varnholt-replay: writing {} failed: {}\n", out_file.string(), what);
        writer->abandon();
        return exit_bad_file;
    };

    Record r;
    // Read before the loop because the times given are resolved against the first record's wall
    // time, and the header written next needs the result. The loop then starts with this same
    // record, so it is not lost. With no record at all, from_ns stays 0 and to_ns unset.
    ReadStatus s = reader->next(r);
    int64_t from_ns = 0;
    std::optional<int64_t> to_ns;
    if (s == ReadStatus::record) {
        const int64_t first = r.stamp.wall_ns;
        from_ns = from ? record::resolve_time(*from, first) : first;
        if (to) to_ns = record::resolve_time(*to, first, from_ns);
    }
    record::Header header = reader->header();
    // Without a start time the mark of an earlier cut is carried over, since the new recording
    // still begins where that cut did.
    header.replay_from_ns = from ? from_ns : header.replay_from_ns;
    if (auto w = writer->write_header(header); !w) return fail_write(w.error());

    // Each earlier LULD message replaces the one held here, so with messages at 09:31, 09:35 and
    // 09:40 and a start at 09:42 only the one from 09:40 is copied.
    std::optional<std::string> pending_luld;  // the last band before the range
    record::Stamp pending_luld_stamp;
    uint64_t kept = 0;
    for (; s == ReadStatus::record; s = reader->next(r)) {
        if (r.kind == Kind::end) continue;
        const int64_t t = r.stamp.wall_ns;
        // The end is exclusive: with an end of 10:00:00 a record stamped exactly then is left out.
        // The status is still `record` after this break, so the rest of the recording is not read
        // and its ending is not reported.
        if (to_ns && t >= *to_ns) break;
        bool keep = t >= from_ns;
        if (!keep) {
            if (r.kind == Kind::luld_message) {
                pending_luld = std::string(r.body);
                pending_luld_stamp = r.stamp;
                continue;
            }
            keep = r.kind == Kind::tws_sent || r.kind == Kind::session;
            if (r.kind == Kind::tws_received) {
                const auto id = msg::message_id(r.body);
                // A frame whose id cannot be read is dropped here, since nothing tells whether it
                // is stream data. Inside the range it would be copied like any other.
                keep = id && !is_stream_data(*id);
            }
        } else if (pending_luld) {
            // Written once, just ahead of the first record in the range, and with its own earlier
            // stamp, so a reader of the cut sees when the band really arrived.
            if (auto w = writer->append(Kind::luld_message, pending_luld_stamp, *pending_luld); !w) {
                return fail_write(w.error());
            }
            ++kept;
            pending_luld.reset();
        }
        if (!keep) continue;
        if (auto w = writer->append(r.kind, r.stamp, r.body); !w) return fail_write(w.error());
        ++kept;
    }
    if (s == ReadStatus::error) {
        fmt::print(err, "varnholt-replay: {}\n", reader->message());
        // Unlike a failed write, damage in the source leaves the records copied so far in place,
        // closed with a reason that says where they come from. The exit code still reports the
        // failure.
        writer->finish("cut from a damaged recording");
        return exit_bad_file;
    }
    if (auto w = writer->finish("cut"); !w) return fail_write(w.error());
    fmt::print(out, "{}: {} records", out_file.string(), kept);
    if (from) fmt::print(out, " from {}", record::format_utc_ns(from_ns));
    if (to_ns) fmt::print(out, " to {}", record::format_utc_ns(*to_ns));
    fmt::print(out, "\n");
    if (s == ReadStatus::truncated) fmt::print(err, "varnholt-replay: note: {}\n", reader->message());
    return exit_ok;
}

int frames(const fs::path& file, const fs::path& out_file, bool overwrite, std::ostream& out, std::ostream& err) {
    auto reader = open_or_report(file, err);
    if (!reader) return exit_bad_file;
    if (is_the_recording(file, out_file, err)) return exit_bad_arguments;
    std::error_code ec;
    if (!overwrite && fs::exists(out_file, ec)) {
        fmt::print(err, "varnholt-replay: {} already exists (--force replaces it)\n", out_file.string());
        return exit_bad_file;
    }
    std::ofstream stream(out_file, std::ios::binary | std::ios::trunc);
    if (!stream) {
        fmt::print(err, "varnholt-replay: cannot write {}\n", out_file.string());
        return exit_bad_file;
    }
    // A half-written or misleading file must not be left behind to be read as a stream.
    auto fail = [&](const std::string& message) {
        fmt::print(err, "varnholt-replay: {}\n", message);
        // Closed before it is removed, because Windows does not delete a file that is still open.
        stream.close();
        fs::remove(out_file, ec);
        return exit_bad_file;
    };

    int32_t version = reader->header().server_version;
    // A header version of 0 means none is known yet, and the first connected event then sets it.
    // With 0 in the header, events at 176 and 176 pass, while 176 followed by 187 is refused; with
    // 176 in the header a first event at 187 is already refused.
    bool version_seen = version != 0;
    uint64_t count = 0;
    Record r;
    ReadStatus s;
    while ((s = reader->next(r)) == ReadStatus::record) {
        if (r.kind == Kind::session && r.event == record::SessionEvent::connected) {
            if (version_seen && r.value != version) {
                return fail(fmt::format(
                    "the recording holds connections at server versions {} and {}; cut it to one of them first",
                    version, r.value));
            }
            version = r.value;
            version_seen = true;
            continue;
        }
        if (r.kind != Kind::tws_received) continue;
        const auto size = static_cast<uint32_t>(r.body.size());
        // Highest byte first: a body of 300 bytes is 0x0000012C, written as 00 00 01 2C. The
        // shifts give this order whatever the byte order of the machine.
        const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 8), static_cast<char>(size)};
        stream.write(length, sizeof length);
        stream.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
        ++count;
    }
    // Damage removes the output, while a recording that merely stops early keeps it and prints a
    // note, since the frames up to the stop are whole.
    if (s == ReadStatus::error) return fail(reader->message());
    stream.close();
    // The close writes what is still buffered, so only now is it known whether all frames reached
    // the file.
    if (!stream) return fail(fmt::format("writing {} failed", out_file.string()));
    fmt::print(out, "{}: {} frames from TWS, server version {}\n", out_file.string(), count,
               version_seen ? std::to_string(version) : std::string("unknown"));
    if (s == ReadStatus::truncated) fmt::print(err, "varnholt-replay: note: {}\n", reader->message());
    return exit_ok;
}

}  // namespace varnholt::replay_tool

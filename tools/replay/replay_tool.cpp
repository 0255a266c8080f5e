#include "replay_tool.hpp"

#include "varnholt/ibkr/messages.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/luld/message.hpp"
#include "varnholt/record/writer.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <map>
#include <string>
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

std::string received_name(int32_t id) {
    switch (id) {
        case msg::in::tick_price: return "TICK_PRICE";
        case msg::in::tick_size: return "TICK_SIZE";
        case msg::in::err_msg: return "ERR_MSG";
        case msg::in::next_valid_id: return "NEXT_VALID_ID";
        case msg::in::contract_data: return "CONTRACT_DATA";
        case msg::in::market_depth: return "MARKET_DEPTH";
        case msg::in::market_depth_l2: return "MARKET_DEPTH_L2";
        case msg::in::managed_accts: return "MANAGED_ACCTS";
        case msg::in::tick_generic: return "TICK_GENERIC";
        case msg::in::tick_string: return "TICK_STRING";
        case msg::in::current_time: return "CURRENT_TIME";
        case msg::in::contract_data_end: return "CONTRACT_DATA_END";
        case msg::in::market_data_type: return "MARKET_DATA_TYPE";
        case msg::in::tick_req_params: return "TICK_REQ_PARAMS";
        case msg::in::tick_by_tick: return "TICK_BY_TICK";
        default: return "message";
    }
}

std::string sent_name(int32_t id) {
    switch (id) {
        case msg::out::req_mkt_data: return "REQ_MKT_DATA";
        case msg::out::cancel_mkt_data: return "CANCEL_MKT_DATA";
        case msg::out::req_contract_data: return "REQ_CONTRACT_DATA";
        case msg::out::req_mkt_depth: return "REQ_MKT_DEPTH";
        case msg::out::cancel_mkt_depth: return "CANCEL_MKT_DEPTH";
        case msg::out::req_current_time: return "REQ_CURRENT_TIME";
        case msg::out::start_api: return "START_API";
        case msg::out::req_tick_by_tick: return "REQ_TICK_BY_TICK";
        case msg::out::cancel_tick_by_tick: return "CANCEL_TICK_BY_TICK";
        default: return "message";
    }
}

// Data that only matters from the moment it arrives (a cut drops it before its start).
bool is_stream_data(int32_t id) {
    switch (id) {
        case msg::in::market_depth:
        case msg::in::market_depth_l2:
        case msg::in::tick_by_tick:
        case msg::in::tick_price:
        case msg::in::tick_size:
        case msg::in::tick_generic:
        case msg::in::tick_string:
        case msg::in::current_time:
            return true;
        default:
            return false;
    }
}

// RFC 4180: quoted when it holds a comma, quote or line break.
std::string csv(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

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

    std::map<Kind, uint64_t> kinds;
    std::map<int32_t, uint64_t> received, sent;
    std::map<std::string, uint64_t> events;
    uint64_t unreadable = 0;
    std::optional<Record> first;
    Record last;
    Record r;
    ReadStatus s;
    while ((s = reader->next(r)) == ReadStatus::record) {
        if (r.kind == Kind::end) continue;
        if (!first) first = r;  // its views are not used later
        last = r;
        ++kinds[r.kind];
        if (r.kind == Kind::tws_received || r.kind == Kind::tws_sent) {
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
        fmt::print(out, "Duration:        {}\n", record::format_duration_ns(last.stamp.mono_ns - first->stamp.mono_ns));
    } else {
        fmt::print(out, "Records:         none\n");
    }
    uint64_t total = 0;
    for (const auto& [k, n] : kinds) total += n;
    fmt::print(out, "Records:         {}\n", total);
    auto by_id = [&](const std::map<int32_t, uint64_t>& counts, auto name) {
        for (const auto& [id, n] : counts) {
            const std::string label = name(id) == "message" ? fmt::format("message {}", id)
                                                            : fmt::format("{} ({})", name(id), id);
            fmt::print(out, "    {:<26}{:>12}\n", label, n);
        }
    };
    fmt::print(out, "  TWS frames received   {:>12}\n", kinds[Kind::tws_received]);
    by_id(received, received_name);
    fmt::print(out, "  TWS frames sent       {:>12}\n", kinds[Kind::tws_sent]);
    by_id(sent, sent_name);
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
    for (const auto& p : paths) {
        if (!overwrite && fs::exists(p)) {
            fmt::print(err, "varnholt-replay: {} already exists (--force replaces it)\n", p.string());
            return exit_bad_file;
        }
    }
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
    Record r;
    ReadStatus s;
    while ((s = reader->next(r)) == ReadStatus::record) {
        if (r.kind == Kind::luld_message) {
            const auto m = luld::parse_feed_message(r.text);
            if (m.kind != luld::MessageKind::band) continue;
            luld << times(r) << ',' << csv(m.band.symbol) << ',' << wire::format_double(m.band.limit_up) << ','
                 << wire::format_double(m.band.limit_down) << ',' << csv(m.band.indicator.value_or("")) << '\n';
            ++bands;
            continue;
        }
        if (r.kind != Kind::tws_received) continue;
        wire::FieldReader f(r.body);
        const int32_t id = f.i32("msgId");
        if (!f.ok()) continue;
        if (id == msg::in::market_depth) {
            ibkr::DepthRow row;
            const auto req = msg::decode_market_depth(f, row);
            if (!req || !f.ok()) {
                ++undecodable;
                continue;
            }
            depth << times(r) << ',' << *req << ",MARKET_DEPTH," << row.position << ",," << row.operation << ','
                  << row.side << ',' << wire::format_double(row.price) << ',' << wire::format_double(row.size)
                  << ",\n";
            ++depth_rows;
        } else if (id == msg::in::market_depth_l2) {
            ibkr::DepthRowL2 row;
            const auto req = msg::decode_market_depth_l2(f, row);
            if (!req || !f.ok()) {
                ++undecodable;
                continue;
            }
            depth << times(r) << ',' << *req << ",MARKET_DEPTH_L2," << row.position << ',' << csv(row.market_maker.view())
                  << ',' << row.operation << ',' << row.side << ',' << wire::format_double(row.price) << ','
                  << wire::format_double(row.size) << ',' << (row.smart_depth ? 1 : 0) << '\n';
            ++depth_rows;
        } else if (id == msg::in::tick_by_tick) {
            int32_t tick_type = 0;
            ibkr::TradeTick t;
            const auto req = msg::decode_tick_by_tick(f, tick_type, t);
            if (!req || !f.ok()) {
                ++undecodable;
                continue;
            }
            if (tick_type != 1 && tick_type != 2) continue;  // bid/ask and midpoint ticks are no trades
            trades << times(r) << ',' << *req << ',' << (tick_type == 1 ? "Last" : "AllLast") << ',' << t.time << ','
                   << wire::format_double(t.price) << ',' << wire::format_double(t.size) << ',' << csv(t.exchange)
                   << ',' << csv(t.special_conditions) << ',' << (t.past_limit ? 1 : 0) << ','
                   << (t.unreported ? 1 : 0) << '\n';
            ++trade_rows;
        }
    }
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

int cut(const fs::path& file, const fs::path& out_file, std::optional<record::TimeSpec> from,
        std::optional<record::TimeSpec> to, bool overwrite, std::ostream& out, std::ostream& err) {
    auto reader = open_or_report(file, err);
    if (!reader) return exit_bad_file;
    if (is_the_recording(file, out_file, err)) return exit_bad_arguments;
    auto writer = record::RecordingWriter::create(out_file, overwrite);
    if (!writer) {
        fmt::print(err, "varnholt-replay: cannot create {}: {}{}\n", out_file.string(), writer.error(),
                   writer.error() == "the file already exists" ? " (--force replaces it)" : "");
        return exit_bad_file;
    }
    auto fail_write = [&](const std::string& what) {
        fmt::print(err, "varnholt-replay: writing {} failed: {}\n", out_file.string(), what);
        writer->abandon();
        return exit_bad_file;
    };

    Record r;
    ReadStatus s = reader->next(r);
    int64_t from_ns = 0;
    std::optional<int64_t> to_ns;
    if (s == ReadStatus::record) {
        const int64_t first = r.stamp.wall_ns;
        from_ns = from ? record::resolve_time(*from, first) : first;
        if (to) to_ns = record::resolve_time(*to, first, from_ns);
    }
    record::Header header = reader->header();
    header.replay_from_ns = from ? from_ns : header.replay_from_ns;
    if (auto w = writer->write_header(header); !w) return fail_write(w.error());

    std::optional<std::string> pending_luld;  // the last band before the range
    record::Stamp pending_luld_stamp;
    uint64_t kept = 0;
    for (; s == ReadStatus::record; s = reader->next(r)) {
        if (r.kind == Kind::end) continue;
        const int64_t t = r.stamp.wall_ns;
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
                keep = id && !is_stream_data(*id);
            }
        } else if (pending_luld) {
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
        stream.close();
        fs::remove(out_file, ec);
        return exit_bad_file;
    };

    int32_t version = reader->header().server_version;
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
        const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 8), static_cast<char>(size)};
        stream.write(length, sizeof length);
        stream.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
        ++count;
    }
    if (s == ReadStatus::error) return fail(reader->message());
    stream.close();
    if (!stream) return fail(fmt::format("writing {} failed", out_file.string()));
    fmt::print(out, "{}: {} frames from TWS, server version {}\n", out_file.string(), count,
               version_seen ? std::to_string(version) : std::string("unknown"));
    if (s == ReadStatus::truncated) fmt::print(err, "varnholt-replay: note: {}\n", reader->message());
    return exit_ok;
}

}  // namespace varnholt::replay_tool

/*
 * Turns the header and the records of a recording into bytes and back. The file's front is a mark,
 * a version and a length, followed by a JSON header; each record is a fixed header of kind, length
 * and two clock readings, followed by its body. The parsers keep no state between calls: given too
 * few bytes they return the default status, and the caller calls again from the same start with
 * more. On success `consumed` says how far to advance. A parsed record's body and text are views
 * into the caller's bytes.
 */
#include "varnholt/record/format.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>

#ifndef VARNHOLT_PROGRAM_VERSION
#define VARNHOLT_PROGRAM_VERSION "unknown"
#endif

namespace varnholt::record {

namespace {

// Little-endian, whatever the host.
template <class T>
void put(char*& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Unsigned, so that the shift brings in zeros and a negative value keeps its two's complement
    // bytes: int32 -2 becomes FE FF FF FF.
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        *out++ = static_cast<char>(static_cast<unsigned char>(u & 0xFFu));
        if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
    }
}

template <class T>
T get(const char* in) {
    return detail::get_le<T>(in);
}

// Splits the count into whole seconds and a remainder cut down to milliseconds: 1'500'000'000
// gives 1970-01-01T00:00:01.500Z.
std::string iso_time(int64_t ns) {
    const std::time_t seconds = ns / 1'000'000'000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", tm, (ns % 1'000'000'000) / 1'000'000);
}

// Must cover the same codes as SessionEvent: parse_record casts the byte to the enum on the
// strength of this check.
bool valid_event(uint8_t e) { return e >= 1 && e <= 3; }

}  // namespace

const char* event_name(SessionEvent event) noexcept {
    switch (event) {
        case SessionEvent::started: return "started";
        case SessionEvent::stopped: return "stopped";
        case SessionEvent::connected: return "connected";
    }
    return "unknown";
}

// The wall clock dates an event but can be set back or forward; the steady clock cannot go back,
// so differences between its readings are usable as durations. The two are read one after the
// other, not at one instant.
Stamp Stamp::now() noexcept {
    Stamp s;
    s.wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    s.mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    return s;
}

std::string_view program_version() noexcept { return VARNHOLT_PROGRAM_VERSION; }

// The stored length counts only the JSON text: 300 bytes of it give a result of prefix_size + 300
// bytes. parse_prefix relies on the same field positions.
std::string encode_prefix(const Header& header) {
    nlohmann::ordered_json j;
    j["program_version"] = header.program_version;
    j["symbol"] = header.symbol;
    j["tws_host"] = header.tws_host;
    j["server_version"] = header.server_version;
    j["start_time_ns"] = header.start_time_ns;
    j["start_time"] = iso_time(header.start_time_ns);  // for people reading the file; the ns count is what counts
    j["options"] = header.options.is_object() ? header.options : nlohmann::ordered_json::object();
    // Zero stands for "not set": the key is left out, and parse_prefix then leaves the field at
    // its default.
    if (header.replay_from_ns != 0) j["replay_from_ns"] = header.replay_from_ns;
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw.
    const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out(prefix_size, '\0');
    char* p = out.data();
    std::memcpy(p, magic.data(), magic.size());
    p += magic.size();
    put<uint16_t>(p, format_version);
    put<uint32_t>(p, static_cast<uint32_t>(text.size()));
    // Appending can move the string's storage, so `p` must not be used from here on.
    out += text;
    return out;
}

PrefixParse parse_prefix(std::string_view bytes) {
    PrefixParse r;
    auto bad = [&](std::string text) {
        r.status = ParseStatus::bad;
        r.error = std::move(text);
        return r;
    };
    // Compares as much of the mark as has arrived, so a foreign file is turned down from its first
    // wrong byte even when it is shorter than the prefix.
    const std::size_t have_magic = std::min(bytes.size(), magic.size());
    if (bytes.substr(0, have_magic) != magic.substr(0, have_magic)) {
        return bad("byte 0: not a Varnholt recording (the file does not start with the recording mark)");
    }
    if (bytes.size() < prefix_size) return r;
    const auto version = get<uint16_t>(bytes.data() + 8);
    if (version > format_version) {
        return bad(fmt::format("the recording has format version {}, newer than this program reads (version {}): "
                               "open it with a newer Varnholt",
                               version, format_version));
    }
    if (version == 0) return bad("byte 8: format version 0 does not exist");
    const auto length = get<uint32_t>(bytes.data() + 10);
    // Checked before waiting for the text, so a damaged length cannot make the caller read on for
    // gigabytes.
    if (length > max_header_size) {
        return bad(fmt::format("byte 10: header length {} is above the limit of {} bytes", length, max_header_size));
    }
    if (bytes.size() < prefix_size + length) return r;
    const auto text = bytes.substr(prefix_size, length);
    const auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return bad(fmt::format("byte {}: the header is not a JSON object", prefix_size));
    auto string_field = [&](const char* name, std::string& out) {
        auto it = j.find(name);
        if (it == j.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    Header& h = r.header;
    if (!string_field("program_version", h.program_version) || !string_field("symbol", h.symbol) ||
        !string_field("tws_host", h.tws_host)) {
        return bad(fmt::format("byte {}: the header lacks program_version, symbol or tws_host as text", prefix_size));
    }
    auto sv = j.find("server_version");
    auto st = j.find("start_time_ns");
    if (sv == j.end() || !sv->is_number_integer() || st == j.end() || !st->is_number_integer()) {
        return bad(fmt::format("byte {}: the header lacks server_version or start_time_ns as integers", prefix_size));
    }
    // Range-checked in 64 bits before narrowing: 5'000'000'000 cast straight to int32_t would pass
    // as 705'032'704.
    const auto server_version = sv->get<int64_t>();
    if (server_version < 0 || server_version > 1'000'000) {
        return bad(fmt::format("byte {}: server_version {} is out of range", prefix_size, server_version));
    }
    h.server_version = static_cast<int32_t>(server_version);
    h.start_time_ns = st->get<int64_t>();
    if (auto f = j.find("replay_from_ns"); f != j.end()) {
        if (!f->is_number_integer()) return bad(fmt::format("byte {}: replay_from_ns is not an integer", prefix_size));
        h.replay_from_ns = f->get<int64_t>();
    }
    // Options are not required: when absent or not an object they keep their default, and the
    // header is still accepted.
    if (auto o = j.find("options"); o != j.end() && o->is_object()) {
        h.options = *o;
    }
    r.status = ParseStatus::complete;
    r.consumed = prefix_size + length;
    return r;
}

// Tests what the bytes at hand allow, in order: the kind needs one byte, the length the fixed
// header, the rest the whole body. A wrong kind or length is therefore reported without waiting
// for the body.
RecordParse parse_record(std::string_view bytes) {
    RecordParse r;
    // The short way for records that read_plain_record handles; a result of 0 only means "not by
    // this way", and the full parse below decides.
    if (const std::size_t n = read_plain_record(bytes, r.record); n > 0) {
        r.status = ParseStatus::complete;
        r.consumed = n;
        return r;
    }
    if (bytes.empty()) return r;
    const auto kind = static_cast<uint8_t>(bytes[0]);
    if (kind < 1 || kind > 5) {
        r.status = ParseStatus::bad;
        r.error = fmt::format("unknown record kind {}", kind);
        return r;
    }
    if (bytes.size() < record_header_size) return r;
    const auto length = get<uint32_t>(bytes.data() + 1);
    if (length > max_body_size) {
        r.status = ParseStatus::bad;
        r.error = fmt::format("record length {} is above the limit of {} bytes", length, max_body_size);
        return r;
    }
    if (bytes.size() < record_header_size + length) return r;
    Record& rec = r.record;
    rec.kind = static_cast<Kind>(kind);
    rec.stamp.wall_ns = get<int64_t>(bytes.data() + 5);
    rec.stamp.mono_ns = get<int64_t>(bytes.data() + 13);
    rec.body = bytes.substr(record_header_size, length);
    if (rec.kind == Kind::session) {
        // A session body opens with one event byte and a four-byte value, so five bytes is the
        // least; the text after them may be empty.
        if (rec.body.size() < 5 || !valid_event(static_cast<uint8_t>(rec.body[0]))) {
            r.status = ParseStatus::bad;
            r.error = "session record with an unknown event or a short body";
            return r;
        }
        rec.event = static_cast<SessionEvent>(rec.body[0]);
        rec.value = get<int32_t>(rec.body.data() + 1);
        rec.text = rec.body.substr(5);
    } else {
        rec.text = rec.body;
    }
    r.status = ParseStatus::complete;
    r.consumed = record_header_size + length;
    return r;
}

// Writes to `out` without a bounds check: the caller provides encoded_size(part1.size() +
// part2.size()) bytes. The fixed header takes 1 + 4 + 8 + 8 = 21 bytes, so parts of 5 and 3 bytes
// make a 29-byte record with length 8. Two parts let a caller put a prefix before its text without
// joining them first.
std::size_t encode_record(char* out, Kind kind, Stamp stamp, std::string_view part1, std::string_view part2) {
    char* p = out;
    put<uint8_t>(p, static_cast<uint8_t>(kind));
    put<uint32_t>(p, static_cast<uint32_t>(part1.size() + part2.size()));
    put<int64_t>(p, stamp.wall_ns);
    put<int64_t>(p, stamp.mono_ns);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!part1.empty()) std::memcpy(p, part1.data(), part1.size());
    p += part1.size();
    if (!part2.empty()) std::memcpy(p, part2.data(), part2.size());
    p += part2.size();
    return static_cast<std::size_t>(p - out);
}

// Builds the five bytes inside the object, without allocating: the event, then the value in
// little-endian order, so 176 is stored as B0 00 00 00.
SessionBodyPrefix::SessionBodyPrefix(SessionEvent event, int32_t value) noexcept : bytes{} {
    char* p = bytes;
    put<uint8_t>(p, static_cast<uint8_t>(event));
    put<int32_t>(p, value);
}

std::string session_body_prefix(SessionEvent event, int32_t value) {
    return std::string(SessionBodyPrefix(event, value).view());
}

std::string encode_record(Kind kind, Stamp stamp, std::string_view body) {
    std::string out(encoded_size(body.size()), '\0');
    encode_record(out.data(), kind, stamp, body);
    return out;
}

}  // namespace varnholt::record

#pragma once
// The recording file format (docs/recording-format.md): a fixed prefix (mark,
// format version, header length), the header as JSON, then zstd frames whose
// concatenated content is a stream of records. Pure code on byte spans, no I/O:
// the writer and the reader only move bytes, so this is tested and fuzzed by
// feeding bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace varnholt::record {

// 0x89 keeps text tools from taking the file for text; CR LF and 0x1A reveal a
// copy that translated line ends.
inline constexpr std::string_view magic{"\x89VREC\r\n\x1a", 8};
inline constexpr uint16_t format_version = 1;
// magic, u16 version, u32 header length
inline constexpr std::size_t prefix_size = 14;
inline constexpr std::size_t max_header_size = 1 << 20;

// u8 kind, u32 body length, i64 wall ns, i64 monotonic ns
inline constexpr std::size_t record_header_size = 21;
// A TWS frame is at most 16 MiB - 1 (its length prefix is capped so); nothing else comes near.
inline constexpr std::size_t max_body_size = 1 << 24;
// The writer ends a zstd frame at least once a second and after 16 MiB of content;
// a reader refuses a frame whose content grows past this.
inline constexpr std::size_t max_block_content = 64u << 20;
inline constexpr std::size_t writer_block_content = 16u << 20;

enum class Kind : uint8_t {
    tws_received = 1,  // body: a TWS frame's payload as received, without its 4-byte length
    tws_sent = 2,      // body: a frame's payload as the client sent it
    luld_message = 3,  // body: one LULD feed text message
    session = 4,       // body: u8 event, i32 value, text
    end = 5,           // body: why the recording ended; the last record of a closed file
};

enum class SessionEvent : uint8_t {
    started = 1,    // text: the symbol
    stopped = 2,    // text: the reason
    connected = 3,  // text: the TWS host ("host:port"), value: the negotiated server version
};

const char* event_name(SessionEvent event) noexcept;

// Receive time of a record.
struct Stamp {
    int64_t wall_ns = 0;  // system clock, since the Unix epoch
    int64_t mono_ns = 0;  // steady clock (CLOCK_MONOTONIC)
    static Stamp now() noexcept;
};

struct Header {
    std::string program_version;  // Varnholt's version
    std::string symbol;
    std::string tws_host;         // "host:port"
    int32_t server_version = 0;   // negotiated; 0 when not connected when recording started
    int64_t start_time_ns = 0;    // wall clock, since the Unix epoch
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    // Set by a cut (0: none): records before this wall-clock time only prepare a
    // replay (requests, contract details, the last band); a replayer sends them at
    // once and starts its timing here.
    int64_t replay_from_ns = 0;
    bool operator==(const Header&) const = default;
};

// The program's own version, for Header::program_version.
std::string_view program_version() noexcept;

// The whole file prefix and header: what a writer puts first.
std::string encode_prefix(const Header& header);

enum class ParseStatus { complete, need_more, bad };

struct PrefixParse {
    ParseStatus status = ParseStatus::need_more;
    Header header;
    std::size_t consumed = 0;  // prefix + header when complete
    std::string error;         // when bad: what is wrong, with its byte offset
};

// Reads the prefix and header at the start of `bytes` (a file's first bytes).
PrefixParse parse_prefix(std::string_view bytes);

// One record as read; views point into the reader's buffer.
struct Record {
    Kind kind = Kind::tws_received;
    Stamp stamp;
    std::string_view body;
    uint64_t offset = 0;  // of its first byte in the record stream (the decompressed content)
    // Session records: the parsed body. End records: text is the reason.
    SessionEvent event = SessionEvent::started;
    int32_t value = 0;
    std::string_view text;
};

struct RecordParse {
    ParseStatus status = ParseStatus::need_more;
    Record record;
    std::size_t consumed = 0;
    std::string error;  // when bad (without the offset, which the caller knows)
};

// Looks at the start of `bytes` for one complete record; checks kind, length cap
// and the session body.
RecordParse parse_record(std::string_view bytes);

namespace detail {
// Little-endian, whatever the host.
template <class T>
T get_le(const char* in) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        T value;
        std::memcpy(&value, in, sizeof value);
        return value;
    } else {
        using U = std::make_unsigned_t<T>;
        U u = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | static_cast<unsigned char>(in[i]));
        return static_cast<T>(u);
    }
}
}  // namespace detail

// The common case of parse_record, inline for a reader's loop over a block: a
// complete record of the kinds without a parsed body (TWS frames, LULD messages)
// goes to `out` (offset untouched) and its size is returned; anything else gives
// 0, and parse_record says what it is.
inline std::size_t read_plain_record(std::string_view bytes, Record& out) noexcept {
    if (bytes.size() < record_header_size) return 0;
    const auto kind = static_cast<uint8_t>(bytes[0]);
    const auto length = detail::get_le<uint32_t>(bytes.data() + 1);
    if (kind < static_cast<uint8_t>(Kind::tws_received) || kind > static_cast<uint8_t>(Kind::luld_message) ||
        length > max_body_size || bytes.size() - record_header_size < length) {
        return 0;
    }
    out.kind = static_cast<Kind>(kind);
    out.stamp.wall_ns = detail::get_le<int64_t>(bytes.data() + 5);
    out.stamp.mono_ns = detail::get_le<int64_t>(bytes.data() + 13);
    out.body = bytes.substr(record_header_size, length);
    out.event = SessionEvent::started;
    out.value = 0;
    out.text = out.body;
    return record_header_size + length;
}

// Bytes of a record with this body size.
constexpr std::size_t encoded_size(std::size_t body_size) noexcept { return record_header_size + body_size; }
// Writes one record at `out` (room for encoded_size(sum of parts)); the body is the
// concatenation of the parts. Returns the bytes written.
std::size_t encode_record(char* out, Kind kind, Stamp stamp, std::string_view part1, std::string_view part2 = {});
// The body of a session record (u8 event, i32 value) without its text, on the
// stack, so the recorder writes one without allocating.
struct SessionBodyPrefix {
    char bytes[5];
    SessionBodyPrefix(SessionEvent event, int32_t value) noexcept;
    [[nodiscard]] std::string_view view() const noexcept { return {bytes, sizeof bytes}; }
};
std::string session_body_prefix(SessionEvent event, int32_t value);
std::string encode_record(Kind kind, Stamp stamp, std::string_view body);

}  // namespace varnholt::record

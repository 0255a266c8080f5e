#pragma once
// TWS API plain-text wire codec: the length-prefixed framer and the NUL-terminated
// field reader/writer. Pure code on byte spans, no I/O, so it is tested and fuzzed
// by feeding bytes; the connection coroutines only move bytes in and out.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::ibkr::wire {

// IB's readers treat a longer payload as a fatal protocol error; so do we.
inline constexpr std::size_t max_frame_size = 0xFFFFFF;
inline constexpr std::size_t header_size = 4;

// Server versions we negotiate: text encoding only (201+ switches to binary ids);
// 164 is the first with today's CONTRACT_DATA shape, so older gateways still serve.
inline constexpr int32_t min_server_version = 164;
inline constexpr int32_t max_server_version = 200;
// Where a layout of this client's messages changes inside that range.
// CONTRACT_DATA: no version field; minSize, sizeIncrement, suggestedSizeIncrement.
inline constexpr int32_t server_version_size_rules = 164;
// ERR_MSG gains advancedOrderRejectJson.
inline constexpr int32_t server_version_advanced_order_reject = 166;
// REQ_CONTRACT_DATA carries issuerId.
inline constexpr int32_t server_version_bond_issuer_id = 176;
// CONTRACT_DATA: 17 fund fields when secType is FUND.
inline constexpr int32_t server_version_fund_data_fields = 179;
// CONTRACT_DATA: lastTradeDate after lastTradeDateOrContractMonth.
inline constexpr int32_t server_version_last_trade_date = 182;
// CONTRACT_DATA: the ineligibility-reason list at the end.
inline constexpr int32_t server_version_ineligibility_reasons = 186;
// ERR_MSG loses its version field and gains errorTime from here on.
inline constexpr int32_t server_version_error_time = 194;

enum class ParseStatus { complete, need_more, bad };

struct FrameParse {
    ParseStatus status = ParseStatus::need_more;
    std::string_view payload;  // valid while the input bytes are
    std::size_t consumed = 0;  // header + payload when complete
    std::string error;         // set when bad
};

// Looks at the start of `bytes` for one complete frame.
FrameParse parse_frame(std::string_view bytes);

// Accumulates TCP chunks and hands out complete frames in order. A bad frame
// (length 0 or above max_frame_size) poisons the framer: the stream can no
// longer be resynchronised, so the connection must end.
class Framer {
public:
    // Space to read into; call commit(n) after n bytes were written there.
    std::span<char> prepare(std::size_t min_size = 64 * 1024);
    void commit(std::size_t n);
    // Appends bytes (tests, fuzzing, benchmarks).
    void feed(std::string_view bytes);

    // Next complete frame; its payload stays valid until the next prepare/feed (so
    // the frames of one read can be taken one after another and handled together).
    FrameParse next() {
        // Inline for the common case, a whole frame of a valid length waiting: one
        // result object, built in place.
        FrameParse r;
        const std::size_t available = end_ - begin_;
        if (!bad_ && available >= header_size) {
            const auto* u = reinterpret_cast<const unsigned char*>(buf_.data() + begin_);
            const uint32_t len = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
            if (len != 0 && len <= max_frame_size && available - header_size >= len) {
                r.status = ParseStatus::complete;
                r.payload = std::string_view(buf_.data() + begin_ + header_size, len);
                r.consumed = header_size + len;
                begin_ += r.consumed;
                return r;
            }
        }
        next_checked(r);
        return r;
    }

    [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
    [[nodiscard]] std::string_view pending() const noexcept { return {buf_.data() + begin_, end_ - begin_}; }

private:
    void next_checked(FrameParse& r);
    void compact();

    std::vector<char> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool bad_ = false;
    std::string bad_error_;
};

// Splits a payload into its NUL-terminated fields. A payload whose last byte is
// not NUL is malformed (every field, the last included, is terminated).
std::optional<std::vector<std::string_view>> split_fields(std::string_view payload);

// Sequential, checked reads of the fields of one payload. The first failure is
// sticky: later reads return defaults and error() says which field was wrong.
// Numbers are parsed with std::from_chars, so the process locale never matters.
class FieldReader {
public:
    explicit FieldReader(std::string_view payload)
        : rest_(payload), fast_(!payload.empty() && payload.back() == '\0') {}

    std::string_view view(const char* name) {
        std::string_view f;
        if (!take(name, f)) return {};
        return f;
    }
    std::string str(const char* name) { return std::string(view(name)); }
    // empty = 0. Always inline: a call per field would slow every decoder.
    [[gnu::always_inline]] int32_t i32(const char* name) {
        if (int64_t fast = 0; take_plain_int(fast)) {
            if (fast >= std::numeric_limits<int32_t>::min() && fast <= std::numeric_limits<int32_t>::max()) {
                return static_cast<int32_t>(fast);
            }
            fail_not_i32(name, fast);
            return 0;
        }
        return i32_checked(name);
    }
    // empty = 0
    [[gnu::always_inline]] int64_t i64(const char* name) {
        if (int64_t fast = 0; take_plain_int(fast)) return fast;
        return i64_checked(name);
    }
    // empty = 0, "Infinity" accepted
    double f64(const char* name) {
        if (double fast = 0; take_plain_decimal(fast)) return fast;
        return f64_checked(name);
    }
    // int, non-zero = true, empty = false
    bool boolean(const char* name) {
        if (fast_ && rest_.size() >= 2 && rest_[1] == '\0' && (rest_[0] == '0' || rest_[0] == '1')) {
            ++index_;
            const bool value = rest_[0] == '1';
            rest_.remove_prefix(2);
            return value;
        }
        return boolean_checked(name);
    }
    // Decimal text (sizes): empty or one of TWS's "unset" sentinels (INT_MAX,
    // LLONG_MAX, DBL_MAX) yields 0; fractions and exponents are accepted.
    double decimal(const char* name) {
        // The sentinels are ten digits or more: those take the checked path.
        if (double fast = 0; take_plain_decimal(fast, 9)) return fast;
        return decimal_checked(name);
    }
    void skip(std::size_t n = 1) {
        std::string_view f;
        for (std::size_t i = 0; i < n; ++i) {
            if (!take("skipped", f)) return;
        }
    }

    [[nodiscard]] bool ok() const noexcept { return error_.empty(); }
    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }
    [[nodiscard]] int field_index() const noexcept { return index_; }
    void fail(std::string message);

private:
    // The next field, up to its NUL.
    bool take(const char* name, std::string_view& out) {
        if (!fast_ || rest_.empty()) return take_checked(name, out);
        // Fields are short: a plain loop beats a library search, and the final NUL stops it.
        const char* const p = rest_.data();
        const char* q = p;
        while (*q != '\0') ++q;
        const auto length = static_cast<std::size_t>(q - p);
        ++index_;
        out = rest_.substr(0, length);
        rest_.remove_prefix(length + 1);
        return true;
    }
    bool take_checked(const char* name, std::string_view& out);
    // The hot path, inline: a plain number read in one pass; false (nothing consumed)
    // when the field needs the checked path, which also words the error.
    bool take_plain_int(int64_t& out) noexcept;
    bool take_plain_decimal(double& out,
                            std::size_t max_length = std::numeric_limits<std::size_t>::max()) noexcept;
    bool boolean_checked(const char* name);
    int32_t i32_checked(const char* name);
    int64_t i64_checked(const char* name);
    double f64_checked(const char* name);
    double decimal_checked(const char* name);
    void fail_not_i32(const char* name, int64_t value);

    std::string_view rest_;
    // The payload's last byte is NUL (so what is left of it always ends there, and the
    // fast scans stop at a field's NUL without checking for the end of the text) and
    // no read has failed. fail() clears it: the checked path keeps the error sticky.
    bool fast_ = false;
    std::string error_;
    int index_ = 0;  // 1-based number of the last field read
};

namespace detail {
// The digit's value, or 10 or more for any other byte (the NUL included).
inline unsigned digit_value(char c) noexcept { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }

inline constexpr std::size_t not_plain = std::numeric_limits<std::size_t>::max();

// The one fast reading of a decimal, for fields and for parse_double: "187.52", "300",
// "-0.5" or empty (= 0), ended by a NUL. Returns the length before the NUL, or
// not_plain when the text needs the full parse ("1e5", "+3", 20 digits, "Infinity").
// Exact where it answers: the digits form an integer of at most 2^53 and the
// fraction at most 22 places, so the one division by an exact power of ten rounds
// correctly (Clinger's fast path).
inline std::size_t plain_decimal(const char* p, double& out) noexcept {
    static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = *p == '-';
    const char* q = p + (negative ? 1 : 0);
    const char* const integer = q;
    uint64_t mantissa = 0;  // wraps past 19 digits, which are refused below
    for (unsigned d; (d = digit_value(*q)) < 10; ++q) mantissa = mantissa * 10 + d;
    std::size_t digits = static_cast<std::size_t>(q - integer);
    std::size_t fraction = 0;
    if (*q == '.') {
        const char* const first = ++q;
        for (unsigned d; (d = digit_value(*q)) < 10; ++q) mantissa = mantissa * 10 + d;
        fraction = static_cast<std::size_t>(q - first);
        digits += fraction;
    }
    const auto length = static_cast<std::size_t>(q - p);
    if (*q != '\0') return not_plain;
    if (digits == 0) {
        if (length != 0) return not_plain;  // "-", ".", "-." are no numbers
        out = 0.0;
        return 0;
    }
    if (digits > 19 || fraction > 22 || mantissa > (uint64_t{1} << 53)) return not_plain;
    const double v = static_cast<double>(mantissa) / pow10[fraction];
    out = negative ? -v : v;
    return length;
}
}  // namespace detail

inline bool FieldReader::take_plain_int(int64_t& out) noexcept {
    if (!fast_ || rest_.empty()) return false;
    const char* const p = rest_.data();
    // Most integer fields are one digit (versions, sides, operations, flags) or two
    // (message ids, book positions). p[2] is inside the payload when p[1] is a digit.
    if (const unsigned d = detail::digit_value(p[0]); d < 10) {
        if (p[1] == '\0') {
            out = d;
            ++index_;
            rest_.remove_prefix(2);
            return true;
        }
        if (const unsigned e = detail::digit_value(p[1]); e < 10 && p[2] == '\0') {
            out = d * 10 + e;
            ++index_;
            rest_.remove_prefix(3);
            return true;
        }
    }
    const bool negative = *p == '-';
    const char* const digits = p + (negative ? 1 : 0);
    const char* q = digits;
    uint64_t v = 0;  // wraps past 19 digits, which are refused below
    for (unsigned d; (d = detail::digit_value(*q)) < 10; ++q) v = v * 10 + d;
    if (*q != '\0' || q - digits > 18 || (negative && q == digits)) return false;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    ++index_;
    rest_.remove_prefix(static_cast<std::size_t>(q - p) + 1);
    return true;
}

inline bool FieldReader::take_plain_decimal(double& out, std::size_t max_length) noexcept {
    if (!fast_ || rest_.empty()) return false;
    const std::size_t length = detail::plain_decimal(rest_.data(), out);
    if (length == detail::not_plain || length > max_length) return false;
    ++index_;
    rest_.remove_prefix(length + 1);
    return true;
}

// Locale-independent number parsing of a whole text (no spaces, nothing left over).
std::optional<int64_t> parse_int(std::string_view text);
std::optional<double> parse_double(std::string_view text);

// Builds one outgoing frame: fields NUL-terminated, length header filled in by take().
class FrameWriter {
public:
    FrameWriter();
    FrameWriter& field(std::string_view text);
    FrameWriter& field(const char* text) { return field(std::string_view(text)); }
    FrameWriter& field(const std::string& text) { return field(std::string_view(text)); }
    FrameWriter& field(int32_t value);
    FrameWriter& field(int64_t value);
    FrameWriter& field(double value);
    FrameWriter& field(bool value) { return field(value ? std::string_view("1") : std::string_view("0")); }
    FrameWriter& empty() { return field(std::string_view()); }
    // Decimal sizes: integers without a fraction, others shortest round-trip text.
    FrameWriter& decimal(double value);
    std::string take();

private:
    std::string out_;
};

// Shortest locale-independent text of a double ("0", "187.52", "1e+30").
std::string format_double(double value);

// The client's opening bytes: "API\0" then the length-prefixed "v<min>..<max>" (no NUL).
inline constexpr std::string_view handshake_prefix{"API\0", 4};
// A version range with connect options is a few dozen bytes; a longer text is no TWS API client.
inline constexpr std::size_t max_handshake_text = 1024;
std::string encode_handshake(int32_t min_version, int32_t max_version);

struct HandshakeParse {
    ParseStatus status = ParseStatus::need_more;
    std::string_view text;     // "v<min>..<max>[ options]", valid while the input bytes are
    int32_t min_version = 0;
    int32_t max_version = 0;
    std::size_t consumed = 0;  // prefix + header + text when complete
    std::string error;         // set when bad
};

// The server's reading of those bytes (inverse of encode_handshake): "v<max>" alone
// means min = max; connect options after a space are kept in `text` only.
HandshakeParse parse_handshake(std::string_view bytes);

// Replaces \uXXXX escapes (TWS escapes non-ASCII text from V 153 on) by UTF-8.
std::string unescape_unicode(std::string_view text);

}  // namespace varnholt::ibkr::wire

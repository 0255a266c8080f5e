/*
 * Reads and writes the TWS wire format: frames with a big-endian length before NUL-terminated text
 * fields, and the handshake that opens a connection. Received bytes enter the Framer through
 * prepare and commit, or feed, and leave as payloads that are views into its buffer. FieldReader
 * takes a payload's fields in order and keeps the first error; later checked reads then yield zero
 * or false, so one look at the error after the last field is enough. FrameWriter appends fields
 * behind a reserved header, and take fills in the length.
 */
#include "varnholt/ibkr/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace varnholt::ibkr::wire {

namespace {

// Goes through unsigned char because a plain char of 0x80 or more may be negative and would spread
// its sign over the higher bits. Bytes 00 00 01 02 give 258.
uint32_t read_be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void write_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>((v >> 24) & 0xFF);
    p[1] = static_cast<char>((v >> 16) & 0xFF);
    p[2] = static_cast<char>((v >> 8) & 0xFF);
    p[3] = static_cast<char>(v & 0xFF);
}

// A well-formed decimal ("[+-]digits[.digits][e[+-]digits]") that std::from_chars
// found beyond a double: infinity when its size is past the largest double, zero
// when nearer zero than the smallest, with its sign, as strtod answers. Decided
// here from the digits, since strtod reads the point of the process locale.
double saturated(std::string_view text) {
    const bool negative = text.front() == '-';
    if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
    const auto e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::string_view integer = mantissa.substr(0, mantissa.find('.'));
    // The power of ten of the first digit that is not zero (the value is not
    // zero, or it would not be out of range).
    int64_t order = 0;
    if (const auto first = integer.find_first_not_of('0'); first != std::string_view::npos) {
        // Digits after the first nonzero one, up to the point: "1234" gives 3 and "0012" gives 1.
        order = static_cast<int64_t>(integer.size() - first) - 1;
    } else {
        // The min keeps substr within range when there is no point. For "0.005" the fraction is
        // "005", its first nonzero digit is at index 2, and the order is -3.
        const std::string_view fraction = mantissa.substr(std::min(integer.size() + 1, mantissa.size()));
        order = -static_cast<int64_t>(fraction.find_first_not_of('0')) - 1;
    }
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool below = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (const char c : digits) {
            // The cap keeps a very long exponent from overflowing int64: even 2^40 times ten fits
            // easily.
            exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);  // far past any double
        }
        if (below) exponent = -exponent;
    }
    // The sign alone decides, because the number is already known not to fit a double. "1e400"
    // gives 0 + 400, so infinity; "0.001e-400" gives -3 - 400, so zero.
    const double magnitude = order + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// Shows a field in an error message without flooding the log with a huge or binary value.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 40)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", u);
        }
    }
    // Marks a cut: a field of 41 bytes shows its first 40 and then the dots.
    if (text.size() > 40) out += "...";
    return out;
}

}  // namespace

// Looks at the front of `bytes` for one frame. A result returned with its status untouched means
// that more bytes are needed; nothing is consumed then, and the caller tries again with a longer
// view.
FrameParse parse_frame(std::string_view bytes) {
    FrameParse r;
    if (bytes.size() < header_size) return r;
    const uint32_t len = read_be32(bytes.data());
    if (len == 0) {
        r.status = ParseStatus::bad;
        r.error = "frame with length 0";
        return r;
    }
    // Tested before waiting for the payload, so an absurd length is refused at once and not
    // buffered for.
    if (len > max_frame_size) {
        r.status = ParseStatus::bad;
        r.error = fmt::format("frame of {} bytes exceeds the limit of {} bytes", len, max_frame_size);
        return r;
    }
    // Subtracting cannot wrap, as the header is known to be present, while adding `len` to the
    // header size could on a narrow size type.
    if (bytes.size() - header_size < len) return r;
    r.status = ParseStatus::complete;
    // A view into `bytes`, not a copy: it is valid only as long as the caller's buffer stays in
    // place.
    r.payload = bytes.substr(header_size, len);
    r.consumed = header_size + len;
    return r;
}

// Returns the whole free tail, which may exceed min_size. Moving or growing the buffer invalidates
// earlier spans and payload views, so a payload must be used up before the next prepare or feed.
std::span<char> Framer::prepare(std::size_t min_size) {
    compact();
    if (buf_.size() - end_ < min_size) buf_.resize(end_ + min_size);
    return {buf_.data() + end_, buf_.size() - end_};
}

// Makes bytes written into the prepared span visible to parsing. The clamp keeps end_ inside the
// buffer if `n` is larger than the span.
void Framer::commit(std::size_t n) { end_ = std::min(end_ + n, buf_.size()); }

void Framer::feed(std::string_view bytes) {
    if (bytes.empty()) {
        return;  // memcpy from an empty view's null pointer is undefined
    }
    auto space = prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// A bad length loses the frame boundary, and there is no mark to find the next one by. The error
// therefore sticks, and later calls repeat it without parsing.
void Framer::next_checked(FrameParse& r) {
    if (bad_) {
        r.status = ParseStatus::bad;
        r.error = bad_error_;
        return;
    }
    r = parse_frame(pending());
    if (r.status == ParseStatus::complete) {
        // Only the read position moves; the bytes stay, so the payload just returned remains
        // readable until the buffer is next prepared.
        begin_ += r.consumed;
    } else if (r.status == ParseStatus::bad) {
        bad_ = true;
        bad_error_ = r.error;
    }
}

void Framer::compact() {
    if (begin_ == 0) return;
    // With nothing unread, both positions go back to the start without a copy.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        return;
    }
    // Move only when the unread tail is small or the buffer is mostly consumed,
    // so a big partial frame is not copied over and over.
    if (end_ - begin_ <= 4096 || begin_ >= buf_.size() / 2) {
        // memmove, because the unread bytes may overlap their new place.
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
}

std::optional<std::vector<std::string_view>> split_fields(std::string_view payload) {
    // A last field without its NUL rejects the whole payload. It also ensures that each find below
    // succeeds. An empty payload gives an empty list, and "a", NUL, NUL gives "a" and an empty
    // field.
    if (!payload.empty() && payload.back() != '\0') return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < payload.size()) {
        auto nul = payload.find('\0', start);
        fields.push_back(payload.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

std::optional<int64_t> parse_int(std::string_view text) {
    // Hand-written: this runs for every integer field of every frame.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Rejects empty text and a lone sign.
    if (i == text.size()) return std::nullopt;
    uint64_t v = 0;
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so `v` never passes 2^63. With v = 922337203685477580, a next
        // digit 8 is let through and gives exactly 2^63, while 9 is refused.
        if (v > (limit + 1 - d) / 10) return std::nullopt;  // beyond int64 even for the most negative value
        v = v * 10 + d;
    }
    if (negative) {
        // 2^63 has no positive int64 to negate, so the smallest value is returned directly.
        if (v == limit + 1) return std::numeric_limits<int64_t>::min();
        return -static_cast<int64_t>(v);
    }
    // Exactly 2^63 passes the loop for the negative case; without a minus sign it is out of range.
    if (v > limit) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The fast reading stops at a NUL, which a field has and any text here may not;
    // the texts it answers for are short.
    if (char copy[32]; text.size() < sizeof copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        // Accepted only if the fast reading used up the whole text; otherwise the general path
        // below decides.
        if (double fast = 0; detail::plain_decimal(copy, fast) == text.size()) return fast;
    }
    if (text == "Infinity" || text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity" || text == "-inf") return -std::numeric_limits<double>::infinity();
    const char* b = text.data();
    const char* e = b + text.size();
    // std::from_chars takes no leading plus, so it is skipped here. The comparison with `e` comes
    // before the second character is read, so a lone "+" does not read past the end.
    if (*b == '+' && ++b != e && *b == '-') return std::nullopt;  // one sign only ("+-5")
    double v = 0;
    auto [p, ec] = std::from_chars(b, e, v, std::chars_format::general);
    // Requires the whole text to be used, so an oversized number followed by junk is still
    // rejected. saturated gets `text` with its sign, not the shortened range.
    if (ec == std::errc::result_out_of_range && p == e) {
        // A valid number beyond a double: saturate instead of rejecting it.
        return saturated(text);
    }
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    if (std::isnan(v)) return std::nullopt;  // "nan" is no price or size TWS sends
    return v;
}

void FieldReader::fail(std::string message) {
    fast_ = false;
    // The first message is kept, as it names the field where reading went wrong.
    if (error_.empty()) error_ = std::move(message);
}

bool FieldReader::take_checked(const char* name, std::string_view& out) {
    if (!error_.empty()) return false;
    ++index_;
    auto nul = rest_.find('\0');
    // A missing field is an error; an empty one, whose NUL comes at once, is a success with empty
    // `out`.
    if (nul == std::string_view::npos) {
        fail(fmt::format("field {} ({}) is missing", index_, name));
        return false;
    }
    out = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    return true;
}

void FieldReader::fail_not_i32(const char* name, int64_t value) {
    fail(fmt::format("field {} ({}) '{}' is not a 32-bit integer", index_, name, value));
}

int32_t FieldReader::i32_checked(const char* name) {
    std::string_view f;
    // An empty field reads as 0 without an error. A failed take gives 0 too, so the value alone
    // does not tell them apart.
    if (!take(name, f) || f.empty()) return 0;
    auto v = parse_int(f);
    // parse_int covers 64 bits, so the narrower range is checked here: "2147483648" parses but is
    // refused.
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
        fail(fmt::format("field {} ({}) '{}' is not a 32-bit integer", index_, name, printable(f)));
        return 0;
    }
    return static_cast<int32_t>(*v);
}

int64_t FieldReader::i64_checked(const char* name) {
    std::string_view f;
    if (!take(name, f) || f.empty()) return 0;
    auto v = parse_int(f);
    if (!v) {
        fail(fmt::format("field {} ({}) '{}' is not an integer", index_, name, printable(f)));
        return 0;
    }
    return *v;
}

double FieldReader::f64_checked(const char* name) {
    std::string_view f;
    if (!take(name, f) || f.empty()) return 0.0;
    auto v = parse_double(f);
    if (!v) {
        fail(fmt::format("field {} ({}) '{}' is not a number", index_, name, printable(f)));
        return 0.0;
    }
    return *v;
}

bool FieldReader::boolean_checked(const char* name) {
    std::string_view f;
    if (!take(name, f) || f.empty()) return false;
    if (f == "1") return true;
    if (f == "0") return false;
    // Other integers count by being nonzero, so "2" is true and "00" is false.
    auto v = parse_int(f);
    if (!v) {
        // Some peers write booleans as words; accept them rather than fail the frame.
        if (f == "true") return true;
        if (f == "false") return false;
        fail(fmt::format("field {} ({}) '{}' is not a boolean", index_, name, printable(f)));
        return false;
    }
    return *v != 0;
}

double FieldReader::decimal_checked(const char* name) {
    std::string_view f;
    if (!take(name, f) || f.empty()) return 0.0;
    // The extreme values of int32, int64 and double stand for "no value" and read as 0, which
    // f64_checked does not do. The match is on the exact text. The shortest of them has 10
    // characters, so the size test spares short fields the comparisons.
    if (f.size() >= 10 && (f == "2147483647" || f == "9223372036854775807" || f == "-9223372036854775808" ||
                           f == "1.7976931348623157E308" || f == "1.7976931348623157e+308")) {
        return 0.0;
    }
    auto v = parse_double(f);
    if (!v) {
        fail(fmt::format("field {} ({}) '{}' is not a decimal", index_, name, printable(f)));
        return 0.0;
    }
    return *v;
}

// Reserves room for the length, which is known only in take.
FrameWriter::FrameWriter() { out_.assign(header_size, '\0'); }

// `text` must hold no NUL, as a reader would see it as the end of the field.
FrameWriter& FrameWriter::field(std::string_view text) {
    out_.append(text);
    out_.push_back('\0');
    return *this;
}

FrameWriter& FrameWriter::field(int32_t value) { return field(static_cast<int64_t>(value)); }

FrameWriter& FrameWriter::field(int64_t value) {
    // Enough for any int64, which needs at most 20 characters with its sign, so the conversion
    // cannot fail.
    char tmp[24];
    auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
    (void)ec;
    return field(std::string_view(tmp, static_cast<std::size_t>(p - tmp)));
}

FrameWriter& FrameWriter::field(double value) { return field(std::string_view(format_double(value))); }

FrameWriter& FrameWriter::decimal(double value) { return field(value); }

std::string FrameWriter::take() {
    // The length counts the payload without the header: a single field "a" with its NUL gives 2.
    write_be32(out_.data(), static_cast<uint32_t>(out_.size() - header_size));
    std::string r = std::move(out_);
    // A moved-from string has no specified content, so the header space is set up again and the
    // writer can start the next frame.
    out_.assign(header_size, '\0');
    return r;
}

std::string format_double(double value) {
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // NaN becomes an empty field, which f64_checked reads back as 0.0.
    if (std::isnan(value)) return "";
    char tmp[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale.
    auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
    (void)ec;
    return {tmp, static_cast<std::size_t>(p - tmp)};
}

// Equal versions give "v100", a range gives "v100..187". The length after the prefix counts only
// this version text.
std::string encode_handshake(int32_t min_version, int32_t max_version) {
    std::string version = min_version == max_version ? fmt::format("v{}", min_version)
                                                     : fmt::format("v{}..{}", min_version, max_version);
    std::string out(handshake_prefix);
    out.resize(handshake_prefix.size() + header_size);
    write_be32(out.data() + handshake_prefix.size(), static_cast<uint32_t>(version.size()));
    out += version;
    return out;
}

HandshakeParse parse_handshake(std::string_view bytes) {
    HandshakeParse r;
    auto bad = [&r](std::string error) {
        r.status = ParseStatus::bad;
        r.error = std::move(error);
        return r;
    };
    const std::size_t prefix = std::min(bytes.size(), handshake_prefix.size());
    // Compares as many bytes as have arrived, so a wrong start is refused at its first wrong byte
    // while a partial prefix still waits for more.
    if (bytes.substr(0, prefix) != handshake_prefix.substr(0, prefix)) return bad("no \"API\\0\" prefix");
    const std::size_t head = handshake_prefix.size() + header_size;
    if (bytes.size() < head) return r;
    const uint32_t len = read_be32(bytes.data() + handshake_prefix.size());
    if (len == 0 || len > max_handshake_text) return bad(fmt::format("version text of {} bytes", len));
    if (bytes.size() < head + len) return r;
    r.text = bytes.substr(head, len);
    // Text after the first space is left out of the version but stays in r.text.
    std::string_view v = r.text.substr(0, r.text.find(' '));
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    const auto dots = v.find("..");
    const auto lo = parse_int(v.substr(0, dots));
    // A single version serves as both ends: "v100" gives 100 and 100.
    const auto hi = dots == std::string_view::npos ? lo : parse_int(v.substr(dots + 2));
    auto in_range = [](const std::optional<int64_t>& x) {
        return x && *x >= 0 && *x <= std::numeric_limits<int32_t>::max();
    };
    // The range check makes the casts to int32_t below lossless and also catches text that is no
    // number.
    if (!in_range(lo) || !in_range(hi)) return bad(fmt::format("version range '{}'", printable(r.text)));
    r.status = ParseStatus::complete;
    r.min_version = static_cast<int32_t>(*lo);
    r.max_version = static_cast<int32_t>(*hi);
    r.consumed = head + len;
    return r;
}

std::string unescape_unicode(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    auto hex = [](std::string_view h) -> std::optional<uint32_t> {
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
        // All the digits must be used, so "12g4" is no escape.
        if (ec != std::errc() || p != h.data() + h.size()) return std::nullopt;
        return v;
    };
    // Picks the length by the size of the code point: 0xE9 takes two bytes, C3 A9.
    auto put_utf8 = [&out](uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            if (auto cp = hex(text.substr(i + 2, 4))) {
                uint32_t c = *cp;
                std::size_t used = 6;
                // Surrogate pair written as two escapes.
                if (c >= 0xD800 && c < 0xDC00 && i + 12 <= text.size() && text[i + 6] == '\\' &&
                    text[i + 7] == 'u') {
                    if (auto lo = hex(text.substr(i + 8, 4)); lo && *lo >= 0xDC00 && *lo < 0xE000) {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        c = 0x10000 + ((c - 0xD800) << 10) + (*lo - 0xDC00);
                        // Skips both escapes. If the second is no low half, only the first is
                        // consumed and the next pass reads the second on its own.
                        used = 12;
                    }
                }
                if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // lone surrogate
                put_utf8(c);
                i += used;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace varnholt::ibkr::wire

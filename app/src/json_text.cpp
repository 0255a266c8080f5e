#include "varnholt_gui/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace varnholt::gui::json_text {

namespace {

// Where the document's dump writes a number without an exponent: the decimal
// point falls after digit n of the shortest digits, -4 < n <= 15.
constexpr int min_plain_point = -3;
constexpr int max_plain_point = 15;

}  // namespace

void append(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
    std::array<char, 32> sci{};
    const auto [sci_end, ec] = std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
    (void)ec;  // 32 bytes hold any double's shortest form
    const char* p = sci.data();
    if (*p == '-') {
        out += '-';
        ++p;
    }
    std::array<char, 20> digits{};
    int count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[static_cast<std::size_t>(count++)] = *p;
        }
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exponent);
    const std::string_view d(digits.data(), static_cast<std::size_t>(count));
    const int point = exponent + 1;  // the decimal point falls after this many digits

    if (count <= point && point <= max_plain_point) {
        // 1500 -> "1500.0"
        out += d;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else if (0 < point && point <= max_plain_point) {
        // 12.25
        out += d.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += d.substr(static_cast<std::size_t>(point));
    } else if (min_plain_point <= point && point <= 0) {
        // 0.00125
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += d;
    } else {
        // 1e+21, 1.5e-07: at least two exponent digits
        out += d[0];
        if (count > 1) {
            out += '.';
            out += d.substr(1);
        }
        const int e = point - 1;
        out += e < 0 ? "e-" : "e+";
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) {
            out += '0';
        }
        append(out, static_cast<std::int64_t>(magnitude));
    }
}

void append(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append(std::string& out, std::uint64_t value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append(std::string& out, bool value) { out += value ? "true" : "false"; }

void append(std::string& out, std::string_view text) {
    // Symbols, venues, times and event texts are printable ASCII: copied in
    // runs between the characters JSON escapes.
    const std::size_t start = out.size();
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80) {
            // Control characters and anything beyond ASCII (UTF-8 checked, bad
            // bytes replaced) take the document's own escaping.
            out.resize(start);
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        if (c == '"' || c == '\\') {
            out.append(text.substr(run, i - run));
            out += '\\';
            run = i;
        }
    }
    out.append(text.substr(run));
    out += '"';
}

}  // namespace varnholt::gui::json_text

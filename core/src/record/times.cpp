/*
 * Parses time texts and prints times, all held as int64_t nanoseconds. parse_time_spec takes an
 * offset with a leading + or a UTC clock time, cuts it at the colons and checks each part for
 * digits and range; malformed text gives nullopt. Its result is not yet a moment: resolve_time
 * adds it to the first wall time, or to the midnight before it. The format functions go the other
 * way, for wall times and durations.
 */
#include "varnholt/record/times.hpp"

#include "varnholt/ibkr/wire.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace varnholt::record {

namespace {

constexpr int64_t ns_per_s = 1'000'000'000;
constexpr int64_t ns_per_day = 86'400 * ns_per_s;

// "S", "S.fff" (up to 9 digits) -> ns; seconds below `limit` unless limit is 0.
std::optional<int64_t> seconds_part(std::string_view text, int64_t limit) {
    const auto dot = text.find('.');
    const auto whole = text.substr(0, dot);
    // Nine digits keep the value below 10^9 seconds, so the product with ns_per_s stays within
    // int64_t.
    if (whole.empty() || whole.size() > 9) return std::nullopt;
    for (char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto s = ibkr::wire::parse_int(whole);
    if (!s || (limit > 0 && *s >= limit)) return std::nullopt;
    int64_t frac = 0;
    if (dot != std::string_view::npos) {
        const auto digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        // Pads on the right to nine digits: "1.5" gives a frac of 500,000,000.
        for (std::size_t i = 0; i < 9; ++i) {
            const char c = i < digits.size() ? digits[i] : '0';
            if (c < '0' || c > '9') return std::nullopt;
            frac = frac * 10 + (c - '0');
        }
    }
    return *s * ns_per_s + frac;
}

std::optional<int64_t> whole_part(std::string_view text, int64_t limit) {
    // Six digits bound an offset: 999999 hours are about 3.6 * 10^18 ns, which still fits int64_t.
    if (text.empty() || text.size() > 6) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto v = ibkr::wire::parse_int(text);
    if (!v || (limit > 0 && *v >= limit)) return std::nullopt;
    return *v;
}

std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto colon = text.find(':');
        // Empty parts are kept, so "1::2" or a trailing colon reaches the part checks and fails
        // there.
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) return parts;
        text.remove_prefix(colon + 1);
    }
}

}  // namespace

std::optional<TimeSpec> parse_time_spec(std::string_view text) {
    TimeSpec when;
    if (!text.empty() && text.front() == '+') {
        when.kind = TimeSpec::Kind::offset;
        const auto parts = split_colons(text.substr(1));
        if (parts.size() > 3) return std::nullopt;
        int64_t ns = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            // The first part is unbounded ("+90" seconds, "+90:00" minutes); later ones below 60.
            const int64_t limit = i == 0 ? 0 : 60;
            if (last) {
                const auto s = seconds_part(parts[i], limit);
                if (!s) return std::nullopt;
                ns = ns * 60 + *s;
            } else {
                const auto v = whole_part(parts[i], limit);
                if (!v) return std::nullopt;
                // Each further part moves the earlier ones up by 60: "+1:02:03.5" gives 1 s, then
                // 62 s, then 62 * 60 + 3.5 = 3723.5 s.
                ns = (ns / ns_per_s * 60 + *v) * ns_per_s;
            }
        }
        when.ns = ns;
        return when;
    }
    const auto parts = split_colons(text);
    if (parts.size() != 3 && parts.size() != 2) return std::nullopt;
    const auto h = whole_part(parts[0], 24);
    const auto m = whole_part(parts[1], 60);
    // The hour may have one digit but minutes need two: 9:05 passes, 9:5 does not.
    if (!h || !m || parts[0].size() > 2 || parts[1].size() != 2) return std::nullopt;
    int64_t s = 0;
    if (parts.size() == 3) {
        const auto sec = seconds_part(parts[2], 60);
        if (!sec || parts[2].substr(0, parts[2].find('.')).size() != 2) return std::nullopt;
        s = *sec;
    }
    when.ns = (*h * 3600 + *m * 60) * ns_per_s + s;
    return when;
}

int64_t resolve_time(const TimeSpec& when, int64_t first_wall_ns, std::optional<int64_t> not_before_ns) {
    if (when.kind == TimeSpec::Kind::offset) return first_wall_ns + when.ns;
    // The double remainder rounds down to midnight before 1970 too, where % alone gives a negative
    // result.
    const int64_t day = first_wall_ns - ((first_wall_ns % ns_per_day) + ns_per_day) % ns_per_day;
    int64_t t = day + when.ns;
    // Adds one day at most: with a lower bound of 23:50, a wanted 00:10 becomes the next day's.
    if (not_before_ns && t < *not_before_ns) t += ns_per_day;
    return t;
}

std::string format_utc_ns(int64_t wall_ns) {
    // Never negative: -1 ns splits into second -1 and 999,999,999 ns, printed as
    // 23:59:59.999999999.
    const int64_t sub = ((wall_ns % ns_per_s) + ns_per_s) % ns_per_s;
    const std::time_t seconds = (wall_ns - sub) / ns_per_s;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", tm, sub);
}

std::string format_duration_ns(int64_t ns) {
    const bool negative = ns < 0;
    const int64_t a = negative ? -ns : ns;
    // Cut off, not rounded: 3,723,004,999,999 ns prints as 1:02:03.004.
    const int64_t ms = (a / 1'000'000) % 1000;
    const int64_t s = (a / ns_per_s) % 60;
    const int64_t m = (a / ns_per_s / 60) % 60;
    const int64_t h = a / ns_per_s / 3600;
    const char* sign = negative ? "-" : "";
    if (h > 0) return fmt::format("{}{}:{:02}:{:02}.{:03}", sign, h, m, s, ms);
    return fmt::format("{}{}:{:02}.{:03}", sign, m, s, ms);
}

}  // namespace varnholt::record

#pragma once
// Times as tools take them on the command line and show them: a UTC time of day
// ("14:30:05", "14:30:05.250") or an offset from the recording's first record
// ("+90", "+1:30", "+0:01:30.5"). Pure code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::record {

struct TimeSpec {
    enum class Kind { time_of_day, offset } kind = Kind::time_of_day;
    int64_t ns = 0;  // since midnight UTC, or since the first record
};

// nullopt when `text` is neither form (hours 0..23, minutes and seconds 0..59).
std::optional<TimeSpec> parse_time_spec(std::string_view text);

// The wall-clock time (ns since the epoch) `when` names in a recording whose first
// record is at `first_wall_ns`: a time of day falls on that record's UTC date, or on
// the next day when `not_before_ns` is given and the time of day would be before it
// (so "--from 23:50 --to 00:10" spans midnight).
int64_t resolve_time(const TimeSpec& when, int64_t first_wall_ns, std::optional<int64_t> not_before_ns = {});

// "2025-12-15T14:30:05.123456789Z"
std::string format_utc_ns(int64_t wall_ns);
// "1:02:03.250" (hours omitted when zero: "2:03.250")
std::string format_duration_ns(int64_t ns);

}  // namespace varnholt::record

#pragma once
// One alert as the trader gets it: a desktop notification, a sound and a line
// in the window. Built by the rules (rules.hpp) with times handed in.
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnholt::alerts {

enum class Kind : std::uint8_t { level, halt, luld, print, connection };
inline constexpr std::size_t kind_count = 5;

// "level", "halt", "luld", "print" or "connection": the page's names.
const char* to_string(Kind kind);

// Which of the desktop's two alert sounds: a notice (a level reached, a print,
// a restore) or a warning (a halt, a lost connection).
enum class Sound : std::uint8_t { notice, warning };

struct Alert {
    Kind kind = Kind::level;
    Sound sound = Sound::notice;
    std::string symbol;
    std::string title;  // "AAPL: price level"
    std::string body;   // price, size and time, in words
    std::int64_t time_ms = 0;  // when it fired, ms since the epoch

    friend bool operator==(const Alert&, const Alert&) = default;
};

}  // namespace varnholt::alerts

#pragma once
// JSON text written straight into a string, for the events the page gets many
// times a second (ladder, trades, flow), where building a document first cost
// an allocation for every key and value. The text is the document's own dump:
// doubles in shortest round-trip form (15.0 keeps its point), non-finite
// numbers as null, invalid UTF-8 replaced by U+FFFD.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnholt::gui::json_text {

void append(std::string& out, double value);
void append(std::string& out, std::int64_t value);
void append(std::string& out, std::uint64_t value);
void append(std::string& out, bool value);
// A quoted, escaped string.
void append(std::string& out, std::string_view text);

// Any other integer goes through the 64-bit form of its signedness; bool and
// characters are not integers here.
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, std::int64_t> &&
             !std::same_as<T, std::uint64_t>)
void append(std::string& out, T value) {
    if constexpr (std::signed_integral<T>) {
        append(out, static_cast<std::int64_t>(value));
    } else {
        append(out, static_cast<std::uint64_t>(value));
    }
}

inline void append(std::string& out, const std::string& text) { append(out, std::string_view(text)); }

template <class T>
void append(std::string& out, const std::optional<T>& value) {
    if (value) {
        append(out, *value);
    } else {
        out += "null";
    }
}

// [item,item,...]: write(item) appends each item's text.
template <class Items, class Write>
void append_array(std::string& out, const Items& items, Write write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        write(item);
    }
    out += ']';
}

}  // namespace varnholt::gui::json_text

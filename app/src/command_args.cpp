/*
 * Turns the JSON text of a page call into a command name and its arguments, then checks single
 * arguments for the command that wants them. decode_call does the parsing; each argument decoder
 * fetches its value through lookup, tests type and range, and returns either the typed value or an
 * error naming the key and the command. Nothing is converted from a wrong type, and no state is
 * kept between calls.
 */
#include "varnholt_gui/command_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace varnholt::gui {

namespace {

// Counted in bytes of the dumped text, quotes and escapes included. A plain 100-letter string
// dumps to 102 bytes and is shown as its first 61 plus the three-byte mark.
constexpr std::size_t shown_value_limit = 64;

// The value as the decoder's messages show it. Only scalars are written out:
// a container is named, never dumped, so a deeply nested or huge argument
// costs nothing to describe.
std::string describe(const nlohmann::json& value) {
    // A lambda, so the dump runs only in the scalar cases below. The replace handler substitutes
    // invalid UTF-8, where the default one would throw.
    const auto text = [&value] {
        return cut_utf8(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), shown_value_limit);
    };
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + text() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer `" + text() + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + text() + "`";
        case nlohmann::json::value_t::string: return "string " + text();
        case nlohmann::json::value_t::array: return "a sequence";
        case nlohmann::json::value_t::object: return "a map";
        default: return "an unknown value";
    }
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason)};
}

// The value under `key`, or the invalid-args error.
Result<const nlohmann::json*> lookup(const nlohmann::json& args, std::string_view key, std::string_view command) {
    // Without this test a non-object would be reported as a missing field, since find gives end()
    // for it.
    if (!args.is_object()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected a map of arguments", describe(args)));
    }
    const auto found = args.find(key);
    if (found == args.end()) {
        return invalid_args(key, command, fmt::format("missing field `{}`", key));
    }
    // Points into `args`, which must outlive the use of the result. A key holding null counts as
    // found; the decoders then reject it by type.
    return &*found;
}

}  // namespace

// The limit is in bytes and includes the mark: twelve ASCII letters cut to 10 give seven letters
// and "...". A limit of 3 or less leaves the mark alone.
std::string cut_utf8(std::string_view text, std::size_t limit) {
    static constexpr std::string_view mark = "...";
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit > mark.size() ? limit - mark.size() : 0;
    // Step back over continuation bytes (10xxxxxx) so no character is split.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        // text[end] is the first byte to be dropped. If a two-byte character fills bytes 60 and 61
        // and end is 61, it moves to 60 and the whole character goes.
        --end;
    }
    std::string cut(text.substr(0, end));
    cut += mark;
    return cut;
}

Result<PageCall> decode_call(std::string_view call_json) {
    auto call = nlohmann::json::parse(call_json, nullptr, false);
    // The order matters: element 0 may be read only once the value is known to be a non-empty
    // array. Parsing with exceptions off reports bad JSON as a discarded value.
    if (call.is_discarded() || !call.is_array() || call.empty() || !call[0].is_string()) {
        return Error{"invalid call: expected [command, args]"};
    }
    PageCall decoded;
    decoded.name = call[0].get<std::string>();
    // With no second element the arguments become an empty object, so a decoder reports the
    // missing field. A second element of any type passes here; lookup turns down a non-object.
    decoded.args = call.size() > 1 ? std::move(call[1]) : nlohmann::json::object();
    return decoded;
}

Result<std::string> decode_string_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto value = lookup(args, key, command);
    if (!value) return Error{value.error()};
    if (!(*value)->is_string()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected a string", describe(**value)));
    }
    return (*value)->get<std::string>();
}

Result<bool> decode_bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto value = lookup(args, key, command);
    if (!value) return Error{value.error()};
    if (!(*value)->is_boolean()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected a boolean", describe(**value)));
    }
    return (*value)->get<bool>();
}

Result<std::uint64_t> decode_depth_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto value = lookup(args, key, command);
    if (!value) return Error{value.error()};
    const nlohmann::json& v = **value;
    // The parser keeps non-negative integers that fit in 64 bits as unsigned;
    // anything larger arrives as a floating-point number.
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    if (v.is_number_integer()) {
        // Parsed integers that get here are negative, so the type is right and the value is wrong.
        // A number such as 3.0 is floating point and falls through to the type error.
        return invalid_args(key, command, fmt::format("invalid value: {}, expected a non-negative integer", describe(v)));
    }
    return invalid_args(key, command, fmt::format("invalid type: {}, expected a non-negative integer", describe(v)));
}

// Both bounds are inclusive, and a multiple_of of 1 or less turns the step test off. With 10 to
// 100 in steps of 10, 50 passes, 55 fails on its remainder of 5, and 110 fails the upper bound.
Result<std::int64_t> decode_int_arg(const nlohmann::json& args, std::string_view key, std::string_view command,
                                    std::int64_t min, std::int64_t max, std::int64_t multiple_of) {
    auto value = lookup(args, key, command);
    if (!value) return Error{value.error()};
    const nlohmann::json& v = **value;
    const std::string expected = multiple_of > 1
                                     ? fmt::format("an integer from {} to {}, a multiple of {}", min, max, multiple_of)
                                     : fmt::format("an integer from {} to {}", min, max);
    if (!v.is_number_integer()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected {}", describe(v), expected));
    }
    // Unsigned above the int64 range is out of range like any other value too large.
    const bool fits = v.is_number_unsigned()
                          ? max >= 0 && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                          : v.get<std::int64_t>() <= max;
    const std::int64_t n = fits ? v.get<std::int64_t>() : max;
    if (!fits || n < min || (multiple_of > 1 && n % multiple_of != 0)) {
        return invalid_args(key, command, fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    return n;
}

Result<double> decode_price_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    auto value = lookup(args, key, command);
    if (!value) return Error{value.error()};
    const nlohmann::json& v = **value;
    // Integers and floating-point numbers both pass, so 101 and 101.25 are accepted while the
    // string "101" is not.
    if (!v.is_number()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected a positive number", describe(v)));
    }
    const double price = v.get<double>();
    // JSON carries no infinity, but a huge integer still converts to one.
    if (!std::isfinite(price) || price <= 0.0) {
        return invalid_args(key, command, fmt::format("invalid value: {}, expected a positive number", describe(v)));
    }
    return price;
}

}  // namespace varnholt::gui

#pragma once
// Decoding of a page call: the call itself ([command name, argument object])
// and the typed arguments of each command. Pure functions, no runtime.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varnholt/result.hpp"

namespace varnholt::gui {

struct PageCall {
    std::string name;
    nlohmann::json args;  // an empty object when the call carries none
};

// Fails with "invalid call: expected [command, args]" unless the text is a
// JSON array whose first element is a string.
Result<PageCall> decode_call(std::string_view call_json);

// Each fails with "invalid args `<key>` for command `<command>`: <reason>".
// Keys other than `key` are ignored.
Result<std::string> decode_string_arg(const nlohmann::json& args, std::string_view key, std::string_view command);
Result<bool> decode_bool_arg(const nlohmann::json& args, std::string_view key, std::string_view command);
// A non-negative JSON integer that fits in 64 unsigned bits.
Result<std::uint64_t> decode_depth_arg(const nlohmann::json& args, std::string_view key, std::string_view command);
// A JSON integer from `min` to `max` that is a multiple of `multiple_of`.
Result<std::int64_t> decode_int_arg(const nlohmann::json& args, std::string_view key, std::string_view command,
                                    std::int64_t min, std::int64_t max, std::int64_t multiple_of = 1);

// A JSON number that is positive and finite (a price).
Result<double> decode_price_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

// The first bytes of `text`, at most `limit`, cut at a UTF-8 character
// boundary and marked with "..." when cut.
std::string cut_utf8(std::string_view text, std::size_t limit);

}  // namespace varnholt::gui

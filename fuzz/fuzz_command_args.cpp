// libFuzzer target: one page call as the bridge hands it over, through the
// call decoding and every argument decoder the command table uses. Checks that
// nothing throws, that a decoder succeeds exactly when the value has the right
// type, and that every error text has the documented prefix, is valid UTF-8
// (the page receives it as a JSON string) and stays short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varnholt_gui/command_args.hpp"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void check_error(const std::string& error, std::string_view key, std::string_view command) {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    check(error.rfind(prefix, 0) == 0);
    // The reason names at most one key and one value cut to 64 bytes.
    check(error.size() <= prefix.size() + key.size() + 160);
    (void)nlohmann::json(error).dump();  // strict: throws (and the fuzzer reports) on invalid UTF-8
}

const nlohmann::json* value_of(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
}

// One decoder against the value it reads: success exactly when the value has
// the decoder's type, and then the same value back.
template <class T>
void check_arg(varnholt::Result<T> (*decode)(const nlohmann::json&, std::string_view, std::string_view),
               bool (nlohmann::json::*has_type)() const noexcept, const nlohmann::json& args, std::string_view key,
               std::string_view command) {
    const auto decoded = decode(args, key, command);
    const auto* value = value_of(args, key);
    check(decoded.ok() == (value != nullptr && (value->*has_type)()));
    if (decoded.ok()) {
        check(*decoded == value->get<T>());
    } else {
        check_error(decoded.error(), key, command);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto call = varnholt::gui::decode_call(text);
    if (!call) {
        check(call.error() == "invalid call: expected [command, args]");
        return 0;
    }
    const auto& args = call->args;
    using nlohmann::json;
    using namespace varnholt::gui;
    check_arg(&decode_string_arg, &json::is_string, args, "symbol", "connect");
    check_arg(&decode_depth_arg, &json::is_number_unsigned, args, "depth", "connect");
    check_arg(&decode_depth_arg, &json::is_number_unsigned, args, "depth", "set_depth");
    check_arg(&decode_bool_arg, &json::is_boolean, args, "visible", "set_stats_visible");
    check_arg(&decode_bool_arg, &json::is_boolean, args, "enabled", "set_always_on_top");
    check_arg(&decode_bool_arg, &json::is_boolean, args, "enabled", "set_luld_enabled");
    return 0;
}

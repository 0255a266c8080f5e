#include "varnholt_gui/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "varnholt/log.hpp"

namespace varnholt::gui {

namespace {

using boost::asio::awaitable;

// The value as the decoder's messages show it, cut short.
std::string describe(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > 64) {
        text = text.substr(0, 61) + "...";
    }
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean `" + text + "`";
        case nlohmann::json::value_t::number_integer: return "integer `" + text + "`";
        case nlohmann::json::value_t::number_unsigned: return "integer `" + text + "`";
        case nlohmann::json::value_t::number_float: return "floating point `" + text + "`";
        case nlohmann::json::value_t::string: return "string " + text;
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
    if (!args.is_object()) {
        return invalid_args(key, command, fmt::format("invalid type: {}, expected a map of arguments", describe(args)));
    }
    const auto found = args.find(key);
    if (found == args.end()) {
        return invalid_args(key, command, fmt::format("missing field `{}`", key));
    }
    return &*found;
}

Result<Json> nothing(const Result<void>& result) {
    if (!result) {
        return Error{result.error()};
    }
    return Json(nullptr);
}

CommandTable build_table() {
    CommandTable table;
    table[commands::get_state] = [](AppHandle, SharedState state, nlohmann::json) -> awaitable<Result<Json>> {
        Json json = co_await get_state_command(std::move(state));
        co_return json;
    };
    table[commands::connect] = [](AppHandle app, SharedState state, nlohmann::json args) -> awaitable<Result<Json>> {
        auto symbol = decode_string_arg(args, "symbol", commands::connect);
        if (!symbol) co_return Error{symbol.error()};
        auto depth = decode_depth_arg(args, "depth", commands::connect);
        if (!depth) co_return Error{depth.error()};
        co_return nothing(co_await connect_command(std::move(app), std::move(state), std::move(*symbol), *depth));
    };
    table[commands::disconnect] = [](AppHandle app, SharedState state, nlohmann::json) -> awaitable<Result<Json>> {
        co_return nothing(co_await disconnect_command(std::move(app), std::move(state)));
    };
    table[commands::set_depth] = [](AppHandle app, SharedState state, nlohmann::json args) -> awaitable<Result<Json>> {
        auto depth = decode_depth_arg(args, "depth", commands::set_depth);
        if (!depth) co_return Error{depth.error()};
        co_return nothing(co_await set_depth_command(std::move(app), std::move(state), *depth));
    };
    table[commands::set_stats_visible] = [](AppHandle, SharedState state,
                                            nlohmann::json args) -> awaitable<Result<Json>> {
        auto visible = decode_bool_arg(args, "visible", commands::set_stats_visible);
        if (!visible) co_return Error{visible.error()};
        co_await set_stats_visible_command(std::move(state), *visible);
        co_return Json(nullptr);
    };
    table[commands::set_always_on_top] = [](AppHandle app, SharedState state,
                                            nlohmann::json args) -> awaitable<Result<Json>> {
        auto enabled = decode_bool_arg(args, "enabled", commands::set_always_on_top);
        if (!enabled) co_return Error{enabled.error()};
        co_return nothing(co_await set_always_on_top_command(std::move(app), std::move(state), *enabled));
    };
    table[commands::set_luld_enabled] = [](AppHandle app, SharedState state,
                                           nlohmann::json args) -> awaitable<Result<Json>> {
        auto enabled = decode_bool_arg(args, "enabled", commands::set_luld_enabled);
        if (!enabled) co_return Error{enabled.error()};
        co_return nothing(co_await set_luld_enabled_command(std::move(app), std::move(state), *enabled));
    };
    table[commands::close_window] = [](AppHandle app, SharedState, nlohmann::json) -> awaitable<Result<Json>> {
        co_return nothing(co_await close_window_command(std::move(app)));
    };
    return table;
}

}  // namespace

awaitable<StatePayload> get_state_command(SharedState state) {
    // Seven locks held together; released in reverse order as the guards go.
    auto symbol = co_await state->symbol.lock();
    auto connected = co_await state->connected.lock();
    auto depth = co_await state->depth.lock();
    auto ibkr_rows = co_await state->ibkr_rows.lock();
    auto company_info = co_await state->company_info.lock();
    auto stats_visible = co_await state->stats_visible.lock();
    auto always_on_top = co_await state->always_on_top.lock();
    StatePayload payload;
    payload.symbol = *symbol;
    payload.connected = *connected;
    payload.depth = *depth;
    payload.ibkr_rows = *ibkr_rows;
    payload.company_info = *company_info;
    payload.stats_visible = *stats_visible;
    payload.always_on_top = *always_on_top;
    co_return payload;
}

awaitable<void> set_stats_visible_command(SharedState state, bool visible) {
    auto guard = co_await state->stats_visible.lock();
    *guard = visible;
}

awaitable<Result<void>> set_always_on_top_command(AppHandle app, SharedState state, bool enabled) {
    {
        auto guard = co_await state->always_on_top.lock();
        *guard = enabled;
    }
    co_return app.set_always_on_top(main_window, enabled);
}

awaitable<Result<void>> close_window_command(AppHandle app) { co_return app.close_window(main_window); }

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
        return invalid_args(key, command, fmt::format("invalid value: {}, expected a non-negative integer", describe(v)));
    }
    return invalid_args(key, command, fmt::format("invalid type: {}, expected a non-negative integer", describe(v)));
}

const CommandTable& command_table() {
    static const CommandTable table = build_table();
    return table;
}

awaitable<Result<std::string>> dispatch_call(AppHandle app, SharedState state, std::string call_json) {
    auto call = nlohmann::json::parse(call_json, nullptr, false);
    if (call.is_discarded() || !call.is_array() || call.empty() || !call[0].is_string()) {
        co_return Error{"invalid call: expected [command, args]"};
    }
    const auto name = call[0].get<std::string>();
    const auto found = command_table().find(name);
    if (found == command_table().end()) {
        co_return Error{fmt::format("Command {} not found", name)};
    }
    nlohmann::json args = call.size() > 1 ? std::move(call[1]) : nlohmann::json::object();
    try {
        auto result = co_await found->second(std::move(app), std::move(state), std::move(args));
        if (!result) {
            co_return Error{result.error()};
        }
        co_return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // A handler that throws is a bug; the page still gets an answer.
        log::gui().error("command {} failed: {}", name, e.what());
        co_return Error{fmt::format("command {} failed: {}", name, e.what())};
    }
}

}  // namespace varnholt::gui

/*
 * Answers calls from the page: JSON text naming a command goes in, and JSON text or an error comes
 * out. dispatch_call decodes the text, finds the name in a table built on first use and awaits
 * that entry, which decodes its arguments before it calls the command function doing the work.
 * Failures travel back as Result values, and a thrown exception is turned into the same form. The
 * command functions share one SharedState, whose fields are locked one by one, so lock order and
 * the time a guard is held matter to the other coroutines.
 */
#include "varnholt_gui/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

namespace {

using boost::asio::awaitable;

// Gives commands without a value an answer the page can parse: success becomes JSON null, which
// dispatch_call writes as the text "null", and an error passes through unchanged.
Result<Json> nothing(const Result<void>& result) {
    if (!result) {
        return Error{result.error()};
    }
    return Json(nullptr);
}

// The handlers are coroutines, so they capture nothing and take their parameters by value: the
// frame then owns all it needs after a suspension. A capture would live in the lambda object and a
// reference in the caller, and either could be gone on resumption.
CommandTable build_table() {
    CommandTable table;
    table[commands::get_state] = [](AppHandle, SharedState state, nlohmann::json) -> awaitable<Result<Json>> {
        // The StatePayload becomes JSON here through its to_json overload in contract.cpp.
        Json json = co_await get_state_command(std::move(state));
        co_return json;
    };
    table[commands::connect] = [](AppHandle app, SharedState state, nlohmann::json args) -> awaitable<Result<Json>> {
        // Arguments are decoded in order and the first bad one ends the call, so a call with both
        // wrong reports the symbol. connect_command is not reached until both have decoded.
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
        // This command returns no Result and so has no error to pass on; null is answered directly
        // instead of through nothing().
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
    table[commands::get_view_state] = [](AppHandle, SharedState state, nlohmann::json) -> awaitable<Result<Json>> {
        Json json = co_await get_view_state_command(std::move(state));
        co_return json;
    };
    table[commands::set_recording] = [](AppHandle, SharedState state, nlohmann::json args) -> awaitable<Result<Json>> {
        auto recording = decode_bool_arg(args, "recording", commands::set_recording);
        if (!recording) co_return Error{recording.error()};
        co_return nothing(co_await set_recording_command(std::move(state), *recording));
    };
    table[commands::set_flow_enabled] = [](AppHandle, SharedState state,
                                           nlohmann::json args) -> awaitable<Result<Json>> {
        auto enabled = decode_bool_arg(args, "enabled", commands::set_flow_enabled);
        if (!enabled) co_return Error{enabled.error()};
        co_await set_flow_enabled_command(std::move(state), *enabled);
        co_return Json(nullptr);
    };
    table[commands::set_map_enabled] = [](AppHandle app, SharedState state,
                                          nlohmann::json args) -> awaitable<Result<Json>> {
        auto enabled = decode_bool_arg(args, "enabled", commands::set_map_enabled);
        if (!enabled) co_return Error{enabled.error()};
        co_await set_map_enabled_command(std::move(app), std::move(state), *enabled);
        co_return Json(nullptr);
    };
    table[commands::map_history] = [](AppHandle, SharedState state, nlohmann::json args) -> awaitable<Result<Json>> {
        // Times the page can write exactly (JavaScript's safe integers).
        constexpr std::int64_t max_time = (std::int64_t{1} << 53) - 1;
        // The bounds passed for this argument are 0 and 9007199254740991, which is 2^53 - 1.
        // Beyond that, neighbouring integers can share one double, and the page's time could
        // differ from the one looked up.
        auto to = decode_int_arg(args, "to", commands::map_history, 0, max_time);
        if (!to) co_return Error{to.error()};
        auto count = decode_int_arg(args, "count", commands::map_history, 1, map_history_max_count);
        if (!count) co_return Error{count.error()};
        auto column_ms = decode_int_arg(args, "column_ms", commands::map_history, map_column_ms,
                                        map_history_max_column_ms, map_column_ms);
        if (!column_ms) co_return Error{column_ms.error()};
        Json json = co_await map_history_command(std::move(state), *to, *count, *column_ms);
        co_return json;
    };
    table[commands::toggle_price_alert] = [](AppHandle app, SharedState state,
                                             nlohmann::json args) -> awaitable<Result<Json>> {
        auto price = decode_price_arg(args, "price", commands::toggle_price_alert);
        if (!price) co_return Error{price.error()};
        // Success carries a value that is itself the answer, so it is unpacked here; nothing()
        // takes a Result<void> and would have no place for it.
        auto levels = co_await toggle_price_alert_command(std::move(app), std::move(state), *price);
        if (!levels) co_return Error{levels.error()};
        co_return Json(*levels);
    };
    table[commands::set_sound_enabled] = [](AppHandle, SharedState state,
                                            nlohmann::json args) -> awaitable<Result<Json>> {
        auto enabled = decode_bool_arg(args, "enabled", commands::set_sound_enabled);
        if (!enabled) co_return Error{enabled.error()};
        set_sound_enabled_command(std::move(state), *enabled);
        co_return Json(nullptr);
    };
    table[commands::close_window] = [](AppHandle app, SharedState, nlohmann::json) -> awaitable<Result<Json>> {
        co_return nothing(co_await close_window_command(std::move(app)));
    };
    return table;
}

}  // namespace

// Copies the state as one consistent picture: no field is read until all the guards are held, so a
// writer using the same locks cannot slip in between two reads. Code that holds several of these
// locks at once must take them in this order, or two coroutines can wait for each other forever.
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
    // This flag is read without a guard, so it need not belong to the same instant as the locked
    // fields.
    payload.starting = state->session_starting.load();
    payload.depth = *depth;
    payload.ibkr_rows = *ibkr_rows;
    payload.company_info = *company_info;
    payload.stats_visible = *stats_visible;
    payload.always_on_top = *always_on_top;
    co_return payload;
}

// The guard lives to the end of the coroutine, which is short because nothing else is awaited
// after the lock.
awaitable<void> set_stats_visible_command(SharedState state, bool visible) {
    auto guard = co_await state->stats_visible.lock();
    *guard = visible;
}

// The inner block drops the lock before the window call is awaited. Held across that call, it
// would stall get_state_command and whoever else wants the flag until the window answered. The
// flag is stored first, and the result reports the window call alone.
awaitable<Result<void>> set_always_on_top_command(AppHandle app, SharedState state, bool enabled) {
    {
        auto guard = co_await state->always_on_top.lock();
        *guard = enabled;
    }
    // Named label: GCC 12 mis-destroys temporaries around co_await.
    std::string label(main_window);
    co_return co_await app->set_always_on_top(std::move(label), enabled);
}

awaitable<Result<void>> close_window_command(AppHandle app) {
    std::string label(main_window);
    co_return co_await app->close_window(std::move(label));
}

// A function-local static is built once, even when threads race to the first call. It then stays
// unchanged, so the iterator in dispatch_call remains valid while a handler is suspended.
const CommandTable& command_table() {
    static const CommandTable table = build_table();
    return table;
}

awaitable<Result<std::string>> dispatch_call(AppHandle app, SharedState state, std::string call_json) {
    auto call = decode_call(call_json);
    if (!call) {
        co_return Error{call.error()};
    }
    // Refers into call, which lives in this coroutine's frame. Only args is moved out of call
    // below, so the name can still be used in the catch block after the handler has run.
    const std::string& name = call->name;
    const auto found = command_table().find(name);
    if (found == command_table().end()) {
        co_return Error{fmt::format("Command {} not found", name)};
    }
    nlohmann::json args = std::move(call->args);
    try {
        auto result = co_await found->second(std::move(app), std::move(state), std::move(args));
        if (!result) {
            co_return Error{result.error()};
        }
        // Indent -1 gives compact text on one line. With the replace handler, invalid UTF-8 in a
        // string comes out as U+FFFD; the default strict handler would throw, and the page would
        // get an error instead of its data.
        co_return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // A handler that throws is a bug; the page still gets an answer.
        log::gui().error("command {} failed: {}", name, e.what());
        co_return Error{fmt::format("command {} failed: {}", name, e.what())};
    }
}

}  // namespace varnholt::gui

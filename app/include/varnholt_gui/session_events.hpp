#pragma once
// What the market session tells the page and the window: its events, built
// from the shared state and sent through the app handle.
//
// Payloads are built in plain functions and emitted from coroutines with named
// values only: GCC 12 mis-destroys braced temporaries and conditional operands
// around co_await in coroutine bodies.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "varnholt/flow.hpp"
#include "varnholt/halt.hpp"
#include "varnholt/ibkr/connectivity.hpp"
#include "varnholt/ibkr/items.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

template <class Payload>
void emit(const AppHandle& app, const char* event, const Payload& payload) {
    app->emit(event, to_text(payload));
}

// A failed title is cosmetic, and a window that is gone needs none.
boost::asio::awaitable<void> set_main_title(AppHandle app, std::string title);

void emit_session_starting(const AppHandle& app, const std::string& symbol);
void emit_session_error(const AppHandle& app, const std::string& symbol, const std::string& message);
void emit_stream_status(const AppHandle& app, const char* stream, bool available, std::int32_t code,
                        const std::string& message);
// Only apply_halt sends it, on a change of the halt.
void emit_trading_status(const AppHandle& app, const std::string& symbol, HaltKind kind);
// A tws-status only when the notice changes the connection's state.
void emit_tws_status(const AppHandle& app, ibkr::ConnectivityTracker& tracker, const ibkr::Notice& notice);

// Sends the ladder of the book now; while Flow is on (`book_flow` set) its order
// flow goes just before it, in the same page call, so the page writes the
// ladder once, with its flow. Gives the update_count sent.
boost::asio::awaitable<std::uint64_t> emit_depth_update(const AppHandle& app, AppState& state,
                                                        flow::BookFlow* book_flow);

// The book stood still since the last ladder (`update_count`): its flow goes
// again only when traded volume left or entered the window or a venue mark ended.
boost::asio::awaitable<void> emit_flow_if_changed(const AppHandle& app, AppState& state, flow::BookFlow& book_flow,
                                                  std::uint64_t update_count);

// No session runs any more: connection-status false, then session-error with
// `reason` when the session ended by itself, then the title without a symbol.
boost::asio::awaitable<void> show_disconnected(AppHandle app, AppState& state, std::optional<std::string> reason);

}  // namespace varnholt::gui

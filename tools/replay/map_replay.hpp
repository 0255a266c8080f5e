#pragma once
// A recording played into the map's history as the session would have filled it
// live: the depth rows into a book, each trade classified against the book of its
// moment, and one column per 100 ms of recorded (wall-clock) time, with the gaps
// the session would show: not connected, before the first book, across a reset,
// while the depth stream is down, halted (a halt mark in the trades or the
// market data's halted tick, either kind).
#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"
#include "varnholt/halt.hpp"
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/map/history.hpp"
#include "varnholt/record/format.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace varnholt::replay_tool {

inline constexpr std::int64_t map_column_ns = 100'000'000;

class MapReplay {
public:
    // Columns are kept that overlap (from_ns, to_ns); the book is driven from the start.
    MapReplay(std::string symbol, std::int32_t server_version, std::int64_t from_ns, std::int64_t to_ns);

    // Records in file order.
    void add(const record::Record& r);
    // Time has come to `time_ns` without a record (the reading stopped there).
    void advance(std::int64_t time_ns) { columns_until(time_ns); }
    // The column holding the last record.
    void finish();

    [[nodiscard]] const map::History& history() const noexcept { return history_; }
    [[nodiscard]] const std::string& symbol() const noexcept { return symbol_; }
    // True when depth rows came without their request in the recording (it was started
    // mid-session): that book is never whole, and its columns show no book.
    [[nodiscard]] bool started_mid_stream() const noexcept { return mid_stream_; }
    // Sessions of another symbol in the recording, left out.
    [[nodiscard]] const std::set<std::string>& other_symbols() const noexcept { return other_symbols_; }
    // Frames that did not decode, left out.
    [[nodiscard]] std::uint64_t undecodable() const noexcept { return undecodable_; }

private:
    void columns_until(std::int64_t time_ns);
    void add_column(std::int64_t end_ns);
    void on_session(const record::Record& r);
    void on_sent(std::string_view body);
    void on_received(std::string_view body);
    void on_depth_row(std::int32_t request, DepthUpdate&& update);
    void on_error(std::int32_t request, std::int32_t code);
    void on_trade(std::int32_t request, double price, double size, bool past_limit);
    void on_halted_tick(std::int32_t request, double value);
    void on_luld(std::string_view text);
    void new_connection();
    void clear_book();
    [[nodiscard]] bool in_stretch(std::int64_t column_end_ns) const noexcept;

    std::string symbol_;
    std::int32_t server_version_;
    std::int64_t from_ns_;
    std::int64_t to_ns_;
    map::History history_;
    L2Book book_;
    flow::TradeClassifier classifier_;
    ibkr::msg::Inbound inbound_;  // one for every frame: a fresh one costs as much as decoding a row
    // The best prices of the book, found again only after it changed: trades
    // come in runs between depth rows.
    std::optional<std::pair<std::optional<double>, std::optional<double>>> best_;
    std::optional<std::int64_t> next_column_;  // end of the column being filled

    // The session as the recording tells it.
    bool own_session_ = true;  // the running session is of `symbol_`
    bool connected_ = false;
    bool link_lost_ = false;  // TWS lost IB (1100) until 1101/1102
    std::set<std::int32_t> depth_requests_;
    std::set<std::int32_t> trade_requests_;
    std::set<std::int32_t> market_data_requests_;
    bool book_whole_ = false;  // the rows come from a request seen in the recording
    bool book_has_rows_ = false;
    bool stream_down_ = false;  // until rows come again
    bool reset_in_column_ = false;
    bool trade_marked_halt_ = false;  // the trades' halt mark, until their resume
    HaltTracker halt_;                // with the market data's halted tick
    std::optional<std::pair<double, double>> band_;

    bool mid_stream_ = false;
    std::set<std::string> other_symbols_;
    std::uint64_t undecodable_ = 0;
};

}  // namespace varnholt::replay_tool

#pragma once
// The map's share of the session: while the Map box is on, the history of the
// running session (varnholt/map/history.hpp) with one column a refresh from the
// depth task, the trades of the trades task classified into it, and the LULD
// band the feed gave for the symbol. Off, nothing is kept and nothing computed.
//
// Any runtime thread: one plain mutex guards it, held only for the work on the
// history and never across co_await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/map/history.hpp"
#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

// map_history's bounds.
inline constexpr std::int64_t map_history_max_count = 2000;
inline constexpr std::int64_t map_column_ms = 100;  // a refresh
inline constexpr std::int64_t map_history_max_column_ms = 10'000;

class SessionMap {
public:
    explicit SessionMap(std::chrono::minutes window);

    // The Map box, for the run. Either way the history starts empty: switched on
    // it holds only what was seen while on; switched off it frees what it held.
    void set_enabled(bool on);
    [[nodiscard]] bool enabled() const noexcept { return enabled_.load(); }

    // A new session (a new symbol, or the same one again): nothing of the last
    // one is kept, its band neither.
    void start_session();

    // The feed's newest band for the session's symbol, or none when the feed is
    // gone. A band whose limits are not two ordered prices counts as none.
    void set_band(std::optional<std::pair<double, double>> band);

    // A run of trades, classified against the best prices of the book now.
    void add_trades(const std::vector<ibkr::TradeMessage>& batch, std::optional<double> best_bid,
                    std::optional<double> best_ask);

    // Why a refresh has no book to show (none: it has one).
    struct Refresh {
        map::Gap gap = map::Gap::none;
        bool halted = false;
    };
    // One refresh ending at `at`: the book's column, or a gap column (no book,
    // no trades). Gives the map-column to send, or nothing when the map is off
    // or the time is not after the previous column's (the clock stepped back).
    std::optional<MapColumnPayload> add_column(std::chrono::system_clock::time_point at, const L2Book& book,
                                               const Refresh& refresh);

    // map_history: at most `count` columns ending at `to_ms`, merged to
    // `column_ms` where the history is finer, oldest first. Arguments as
    // checked by the command.
    [[nodiscard]] MapHistoryPayload history(std::int64_t to_ms, std::int64_t count, std::int64_t column_ms) const;

    // Columns held now (tests).
    [[nodiscard]] std::size_t columns() const;

private:
    struct PendingTrade {
        double price = 0.0;
        std::int64_t size = 0;
        flow::Aggressor side = flow::Aggressor::none;
    };

    void forget();  // under the lock

    const map::History::Options options_;
    std::atomic<bool> enabled_{false};
    mutable std::mutex mutex_;
    map::History history_;
    flow::TradeClassifier classifier_;
    // Trades since the last column: they go into the next one only when it holds a book.
    std::vector<PendingTrade> pending_;
    std::optional<std::pair<double, double>> band_;
    double step_ = 0.01;  // of the last column with a book: a gap has no mid of its own
};

}  // namespace varnholt::gui

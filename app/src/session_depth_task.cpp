// The depth task: the book as TWS sends it, and the ladder on the page.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "varnholt/async/drain.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt/overloaded.hpp"
#include "varnholt_gui/session.hpp"
#include "varnholt_gui/session_events.hpp"
#include "varnholt_gui/session_tasks.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

constexpr auto depth_interval = std::chrono::milliseconds(100);
// Rows applied under one holding of the book lock before the loop looks at the
// stop signal and the clock again.
constexpr std::size_t rows_per_lock = 64;

std::string connection_end_reason(const std::shared_ptr<ibkr::Client>& client) {
    if (client) {
        if (auto why = client->disconnect_reason()) {
            return fmt::format("Connection to TWS lost: {}", *why);
        }
    }
    return "Market depth stream ended";
}

// Rows go into the book as they come; the page sees the book on a 100 ms grid,
// only when it changed (or a refresh was asked for), so a burst of rows costs
// one ladder.
class DepthTask {
public:
    DepthTask(AppHandle app, SharedState state, std::uint64_t session)
        : app_(std::move(app)), state_(std::move(state)), session_(session) {}

    asio::awaitable<void> run(async::Receiver<ibkr::DepthMessage> depth, async::WatchReceiver<bool> stop) {
        const auto executor = co_await asio::this_coro::executor;
        const auto bell = async::task_bell(stop, depth, executor);
        // The tick rings the same bell; the timer is set again only when the next tick moves.
        asio::steady_timer timer(executor);
        std::optional<std::chrono::steady_clock::time_point> timer_set_for;
        auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
        std::vector<ibkr::DepthMessage> rows;
        for (;;) {
            // Fixed priority: stop, then queued rows, then a due tick. Sources are
            // polled before any wait, so a race between waits never drops a row.
            if (async::stop_requested(stop)) {
                log::gui().info("IBKR background task shutting down");
                co_return;
            }

            rows.clear();
            const auto polled = depth.try_receive_some(rows, rows_per_lock);
            if (polled == async::TryReceive::item) {
                co_await apply(rows);
                continue;
            }
            if (polled == async::TryReceive::closed) {
                co_await stream_ended();
                co_return;
            }

            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
                // Missed ticks are skipped: stay on the 100 ms grid, never catch up.
                const auto behind = (now - next_tick) / depth_interval;
                next_tick += depth_interval * (behind + 1);
                co_await tick();
                continue;
            }

            if (timer_set_for != next_tick) {
                timer.expires_at(next_tick);
                timer.async_wait([bell](const boost::system::error_code& ec) {
                    if (!ec) bell->ring();
                });
                timer_set_for = next_tick;
            }
            co_await async::wait_for_work(*bell, stop, depth);
        }
    }

private:
    // A run of rows goes into the book under one holding of its lock; the
    // stream's states in it go to the page after.
    asio::awaitable<void> apply(std::vector<ibkr::DepthMessage>& rows) {
        states_.clear();
        {
            auto book = co_await state_->book.lock();
            for (auto& message : rows) {
                std::visit(Overloaded{
                               [&](DepthUpdate& update) {
                                   book->apply(std::move(update));
                                   rows_since_reset_ = true;
                               },
                               [&](ibkr::BookReset&) {
                                   book->reset();
                                   if (book_flow_) book_flow_->reset();  // a refill is not stacking
                                   rows_since_reset_ = false;
                                   was_reset_ = true;
                                   reset_in_column_ = true;
                               },
                               [&](ibkr::StreamState& s) { states_.push_back(std::move(s)); },
                           },
                           message);
            }
        }
        for (const auto& s : states_) {
            if (s.available) {
                unavailable_.reset();
            } else {
                unavailable_ = s.message;
            }
            emit_stream_status(app_, "depth", s.available, s.code, s.message);
        }
        dirty_ = true;
    }

    // The book is lost with its stream: the session ends, with what TWS said
    // about the stream when it said anything.
    asio::awaitable<void> stream_ended() {
        log::gui().info("IBKR depth stream ended");
        *co_await state_->connected.lock() = false;
        std::shared_ptr<ibkr::Client> client;
        {
            auto guard = co_await state_->client.lock();
            client = *guard;
        }
        std::string reason = connection_end_reason(client);
        if (client && client->disconnect_reason()) {
            state_->alerts.on_connection_lost(app_, reason);
        }
        if (unavailable_) {
            reason = *unavailable_;
        }
        end_session_later(app_, state_, session_, reason);
    }

    // One step of the 100 ms grid: the ladder when the book changed or a
    // refresh was asked for, otherwise the order flow when it changed; while
    // the Map box is on, the map's column of this step, changed or not, so its
    // time advances truthfully.
    asio::awaitable<void> tick() {
        const bool refresh = state_->refresh_requested.exchange(false);
        follow_flow_box();
        flow::BookFlow* flow_state = book_flow_ ? &*book_flow_ : nullptr;
        if (refresh || dirty_) {
            shown_update_count_ = co_await emit_depth_update(app_, *state_, flow_state);
            dirty_ = false;
        } else if (flow_state != nullptr) {
            co_await emit_flow_if_changed(app_, *state_, *flow_state, shown_update_count_);
        }
        if (state_->map.enabled()) {
            co_await add_map_column();
        }
    }

    // The column holds the book as deep as TWS sends it, whatever the ladder shows.
    asio::awaitable<void> add_map_column() {
        const SessionMap::Refresh refresh = map_refresh();
        std::optional<MapColumnPayload> column;
        {
            auto book = co_await state_->book.lock();
            column = state_->map.add_column(std::chrono::system_clock::now(), *book, refresh);
        }
        if (column) {
            emit(app_, events::map_column, *column);
        }
    }

    // Whether the book now is one to draw: none before the first row, none
    // from a reset until rows come again (nor in the column the reset fell
    // in), none while the stream is stopped, TWS has lost IB or trading is halted.
    SessionMap::Refresh map_refresh() {
        SessionMap::Refresh refresh;
        refresh.halted = state_->halt.halted();
        if (!rows_since_reset_) {
            refresh.gap = was_reset_ ? map::Gap::reset : map::Gap::no_book_yet;
        } else if (reset_in_column_) {
            refresh.gap = map::Gap::reset;
        } else if (unavailable_) {
            refresh.gap = map::Gap::stream;
        } else if (state_->tws_link_lost.load()) {
            refresh.gap = map::Gap::not_connected;
        }
        reset_in_column_ = false;
        return refresh;
    }

    // Order flow of the levels shown is kept only while the Flow box is on;
    // off, the task reads one atomic a tick and nothing more.
    void follow_flow_box() {
        const bool flow_on = state_->flow_enabled.load();
        if (flow_on && !book_flow_) {
            book_flow_.emplace(state_->config.flow_large);
        } else if (!flow_on && book_flow_) {
            book_flow_.reset();
        }
    }

    const AppHandle app_;
    const SharedState state_;
    const std::uint64_t session_;  // the session this task belongs to, ended with its stream
    bool dirty_ = false;           // rows applied since the last ladder
    std::optional<std::string> unavailable_;  // why the depth stream stopped, when TWS said so
    std::optional<flow::BookFlow> book_flow_;
    std::uint64_t shown_update_count_ = 0;
    std::vector<ibkr::StreamState> states_;
    bool rows_since_reset_ = false;  // a depth row since the session began or the book was last reset
    bool was_reset_ = false;
    bool reset_in_column_ = false;  // a reset since the map's last column
};

}  // namespace

asio::awaitable<void> depth_task(AppHandle app, SharedState state, std::uint64_t session,
                                 async::Receiver<ibkr::DepthMessage> depth, async::WatchReceiver<bool> stop) {
    DepthTask task(app, state, session);
    const auto end_session = [&](const std::string& failure) {
        end_session_later(app, state, session, fmt::format("Market depth failed: {}", failure));
    };
    co_await async::guarded(log::gui(), "Market depth", task.run(std::move(depth), std::move(stop)), end_session);
}

}  // namespace varnholt::gui

/*
 * Turns market and connection events into alerts and hands them to the page and, when one is set,
 * to a sink. The calls that can raise alerts lock the one mutex in Inner, let the rules append to
 * the shared `fresh` list, pass that list through the throttle into a local Delivery, and send it
 * only after the lock is released. Alerts the throttle holds back come out later through flush_at,
 * a coroutine that takes the same lock and ends in the same delivery step. Price level changes
 * reach the page with the alerts of a trade batch, or alone from start_session and toggle_level.
 */
#include "varnholt_gui/session_alerts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

// Wall-clock time, the scale on which the throttle's due times are compared in flush_at. A
// steady_clock value has another epoch and must not be mixed in.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

AlertPayload payload_of(const alerts::Alert& alert) {
    return AlertPayload{alert.symbol, alerts::to_string(alert.kind), alert.title, alert.body, alert.time_ms};
}

// What one call hands out after the lock: alerts in order, then the levels.
struct Delivery {
    std::vector<std::pair<AlertPayload, alerts::Sound>> alerts;
    std::optional<AlertLevelsPayload> levels;
    // Shared ownership keeps the sink alive while it is called without the lock, even if set_sink
    // replaces it meanwhile.
    std::shared_ptr<AlertSink> sink;
    bool sound = true;
};

// The page gets the alerts and the levels they took away in one call.
void deliver(const AppHandle& app, Delivery& delivery) {
    std::vector<std::pair<std::string_view, std::string>> together;
    for (auto& [alert, sound] : delivery.alerts) {
        if (delivery.sink) {
            // With sound off the alert is still shown; only its sound becomes nullopt.
            delivery.sink->show(alert, delivery.sound ? std::optional(sound) : std::nullopt);
        }
        together.emplace_back(events::alert, to_text(alert));
    }
    if (delivery.levels) {
        together.emplace_back(events::alert_levels, to_text(*delivery.levels));
    }
    // A flush that found nothing due leaves the list empty, and then no event goes out.
    if (!together.empty()) {
        app->emit_together(std::move(together));
    }
}

}  // namespace

// Held by shared_ptr because a waiting flush_at keeps its own reference and can outlive the
// SessionAlerts that started it.
struct SessionAlerts::Inner : std::enable_shared_from_this<Inner> {
    Inner(asio::any_io_executor ex, alerts::RulesConfig config) : executor(std::move(ex)), rules(config) {}

    // Under `mutex`: the rules' new alerts through the throttle into `delivery`,
    // and a timer for a burst held back.
    void pass(const AppHandle& app, std::int64_t now, Delivery& delivery) {
        for (auto& alert : fresh) {
            if (auto now_alert = throttle.offer(std::move(alert), now)) {
                add(*now_alert, delivery);
            }
        }
        // The entries were moved from, and callers read `fresh.empty()` as "my rule call raised
        // nothing", so leftovers would count as new alerts.
        fresh.clear();
        finish(app, delivery);
    }

    // Needs the mutex. One entry goes in at the front, so dropping one at the back is enough to
    // hold the limit; the delivery keeps the opposite order, oldest first.
    void add(const alerts::Alert& alert, Delivery& delivery) {
        AlertPayload payload = payload_of(alert);
        recent.push_front(payload);
        if (recent.size() > recent_kept) recent.pop_back();
        delivery.alerts.emplace_back(std::move(payload), alert.sound);
    }

    void finish(const AppHandle& app, Delivery& delivery) {
        delivery.sink = sink;
        delivery.sound = sound;
        // At most one flush waits at a time. If more alerts are held back meanwhile, no second
        // task starts; the waiting one calls finish again and sets the next timer from next_due.
        if (!flush_scheduled) {
            if (const auto due = throttle.next_due()) {
                flush_scheduled = true;
                asio::co_spawn(executor, flush_at(shared_from_this(), app, *due), asio::detached);
            }
        }
    }

    AlertLevelsPayload levels_payload() const { return AlertLevelsPayload{rules.symbol(), rules.levels()}; }

    // A runtime task per held burst: its second is up at `due` (ms since the epoch).
    static asio::awaitable<void> flush_at(std::shared_ptr<Inner> self, AppHandle app, std::int64_t due) {
        asio::steady_timer timer(self->executor);
        // The wait is a difference clamped at zero: due 5000 at time 4300 waits 700 ms, while at
        // 5200 the result of -200 becomes 0 and the timer expires at once.
        timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(0, due - now_ms())));
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        Delivery delivery;
        {
            std::lock_guard lock(self->mutex);
            // Must be cleared before finish below, or finish would see a flush still pending and
            // later bursts would get no timer.
            self->flush_scheduled = false;
            for (const auto& burst : self->throttle.take_due(now_ms())) {
                // Summaries go straight to add, without a second pass through the throttle.
                self->add(self->rules.summarize(burst), delivery);
            }
            self->finish(app, delivery);
        }
        deliver(app, delivery);
    }

    asio::any_io_executor executor;
    mutable std::mutex mutex;
    alerts::Rules rules;
    alerts::Throttle throttle;
    std::vector<alerts::Alert> fresh;  // reused by every call
    std::deque<AlertPayload> recent;   // newest first
    std::shared_ptr<AlertSink> sink;
    bool sound = true;
    bool flush_scheduled = false;
};

SessionAlerts::SessionAlerts(asio::any_io_executor executor, alerts::RulesConfig config)
    : inner_(std::make_shared<Inner>(std::move(executor), config)) {}

void SessionAlerts::set_sink(std::shared_ptr<AlertSink> sink) {
    std::lock_guard lock(inner_->mutex);
    inner_->sink = std::move(sink);
}

void SessionAlerts::set_sound_enabled(bool enabled) {
    std::lock_guard lock(inner_->mutex);
    // Affects deliveries filled from now on; one already gathered carries its own copy of the
    // flag.
    inner_->sound = enabled;
}

bool SessionAlerts::sound_enabled() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->sound;
}

void SessionAlerts::start_session(const AppHandle& app, const std::string& symbol) {
    AlertLevelsPayload levels;
    {
        std::lock_guard lock(inner_->mutex);
        if (!inner_->rules.start(symbol)) {
            return;
        }
        // Copied under the lock so that the event can be built and sent without it.
        levels = inner_->levels_payload();
    }
    app->emit(events::alert_levels, to_text(levels));
}

Result<AlertLevelsPayload> SessionAlerts::toggle_level(const AppHandle& app, double price) {
    // The finite test is needed beside the comparison: NaN <= 0.0 is false, so NaN would pass, and
    // so would positive infinity.
    if (!std::isfinite(price) || price <= 0.0) {
        return Error{fmt::format("A price alert needs a positive price, not {}", price)};
    }
    AlertLevelsPayload levels;
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->rules.symbol().empty()) {
            return Error{"No running symbol to set a price alert for"};
        }
        // Only `full` is refused; any other outcome sends the new levels to the page and returns
        // them to the caller.
        if (inner_->rules.toggle_level(price) == alerts::PriceLevels::Toggle::full) {
            return Error{fmt::format("At most {} price alerts can be set", alerts::PriceLevels::max_levels)};
        }
        levels = inner_->levels_payload();
    }
    app->emit(events::alert_levels, to_text(levels));
    return levels;
}

AlertLevelsPayload SessionAlerts::levels() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->levels_payload();
}

std::vector<AlertPayload> SessionAlerts::recent() const {
    std::lock_guard lock(inner_->mutex);
    return {inner_->recent.begin(), inner_->recent.end()};
}

void SessionAlerts::on_trades(const AppHandle& app, const std::vector<ibkr::TradeMessage>& batch) {
    Delivery delivery;
    {
        std::lock_guard lock(inner_->mutex);
        const std::int64_t now = now_ms();
        bool levels_changed = false;
        for (const auto& message : batch) {
            if (const auto* trade = std::get_if<TradeUpdate>(&message)) {
                // With `|=` the rule runs for every trade in the batch. A short-circuiting `||`
                // would skip the trades after the first level change.
                levels_changed |= inner_->rules.on_trade(trade->price, trade->size, trade->time, now, inner_->fresh);
            }
        }
        // A level change without a new alert still goes on: pass then has nothing to offer, and
        // the delivery holds the levels alone.
        if (inner_->fresh.empty() && !levels_changed) {
            return;
        }
        inner_->pass(app, now, delivery);
        if (levels_changed) {
            delivery.levels = inner_->levels_payload();
        }
    }
    deliver(app, delivery);
}

void SessionAlerts::on_band(std::optional<alerts::BandLimits> band) {
    std::lock_guard lock(inner_->mutex);
    // Only updates the rules; nothing is delivered from here.
    inner_->rules.on_band(band);
}

namespace {

// One rule call that may add alerts, then their delivery.
template <class Feed>
void run_rule(SessionAlerts::Inner& inner, const AppHandle& app, Feed&& feed) {
    Delivery delivery;
    {
        std::lock_guard lock(inner.mutex);
        const std::int64_t now = now_ms();
        // Runs with the mutex held, and std::mutex is not recursive, so a feed must not call the
        // public methods of SessionAlerts.
        feed(inner.rules, now, inner.fresh);
        if (inner.fresh.empty()) {
            return;
        }
        inner.pass(app, now, delivery);
    }
    deliver(app, delivery);
}

}  // namespace

void SessionAlerts::on_halt(const AppHandle& app, bool halted, std::string_view what) {
    // Capturing by reference is enough, since run_rule calls the lambda before it returns.
    run_rule(*inner_, app, [&](alerts::Rules& rules, std::int64_t now, std::vector<alerts::Alert>& out) {
        rules.on_halt(halted, what, now, out);
    });
}

void SessionAlerts::on_tws_link(const AppHandle& app, bool down, std::string_view message) {
    run_rule(*inner_, app, [&](alerts::Rules& rules, std::int64_t now, std::vector<alerts::Alert>& out) {
        rules.on_tws_link(down, message, now, out);
    });
}

void SessionAlerts::on_connection_lost(const AppHandle& app, std::string_view reason) {
    run_rule(*inner_, app, [&](alerts::Rules& rules, std::int64_t now, std::vector<alerts::Alert>& out) {
        rules.on_connection_lost(reason, now, out);
    });
}

void SessionAlerts::on_connected(const AppHandle& app) {
    run_rule(*inner_, app, [&](alerts::Rules& rules, std::int64_t now, std::vector<alerts::Alert>& out) {
        rules.on_connected(now, out);
    });
}

}  // namespace varnholt::gui

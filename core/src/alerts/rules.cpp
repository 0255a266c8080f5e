/*
 * Turns trades, halt changes and connection events into alerts with a title, a text and a time.
 * Each handler compares its event with the configuration or with state kept from earlier events,
 * and appends to the caller's vector only when there is something to tell. start() sets the symbol
 * that make() puts into every alert, so it belongs before the events. summarize() later folds a
 * burst of held alerts into one.
 */
#include "varnholt/alerts/rules.hpp"
#include "varnholt/shares.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace varnholt::alerts {

namespace {

// The title's word for each kind, after the symbol.
const char* title_word(Kind kind) {
    switch (kind) {
        case Kind::level: return "price level";
        case Kind::halt: return "halt";
        case Kind::luld: return "LULD";
        case Kind::print: return "print";
        case Kind::connection: return "connection";
    }
    return "alert";
}

}  // namespace

std::string format_utc_time(std::int64_t ms) {
    // Integer division rounds toward zero, so times before the epoch are shifted to round down: -1
    // ms gives (-1 - 999) / 1000 = -1, shown as 23:59:59, where plain division would give 0.
    const std::time_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:02}:{:02}:{:02} UTC", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Rules::Rules(RulesConfig config) : config_(config), luld_(config.luld_percent) {}

// Starting again with the same symbol keeps its price levels. The result is true only when a
// change of symbol threw existing levels away.
bool Rules::start(const std::string& symbol) {
    bool cleared = false;
    if (symbol != symbol_) {
        cleared = !levels_.levels().empty();
        levels_.clear();
        // Levels fire on a crossing from the previous trade, so a price of the old symbol must not
        // serve as that previous trade: after 50, a first trade at 180 would fire a new level at
        // 100.
        levels_.forget_last_trade();
        symbol_ = symbol;
    }
    // Drops the band too, so no LULD alert can come until a new one is set.
    luld_.reset();
    halted_ = false;
    halt_what_.clear();
    link_down_ = false;  // a new connection starts with TWS's link up until it says otherwise
    return cleared;
}

Alert Rules::make(Kind kind, Sound sound, std::string body, std::int64_t now_ms) const {
    Alert alert;
    alert.kind = kind;
    alert.sound = sound;
    alert.symbol = symbol_;
    alert.title = fmt::format("{}: {}", symbol_, title_word(kind));
    alert.body = std::move(body);
    alert.time_ms = now_ms;
    return alert;
}

// One trade can raise several alerts, in the order levels, LULD, print. The result is true when at
// least one level fired; fired levels are removed, so the set of levels has then changed.
bool Rules::on_trade(double price, std::int64_t size, std::string_view time_text, std::int64_t now_ms,
                     std::vector<Alert>& out) {
    const std::string_view when = time_text.empty() ? std::string_view{} : time_text;
    // Formats the time only when an alert is really built, since most trades raise none.
    const auto at_time = [&] {
        return when.empty() ? format_utc_time(now_ms) : fmt::format("{} UTC", when);
    };
    // PriceLevels::on_trade() only appends, so levels fired by the last trade must go first.
    fired_.clear();
    levels_.on_trade(price, fired_);
    for (const double level : fired_) {
        out.push_back(make(Kind::level, Sound::notice,
                           fmt::format("Level {} reached: {} x {} at {}", level, price, format_shares(size), at_time()),
                           now_ms));
    }
    const auto reached = luld_.on_trade(price);
    if (reached.up || reached.down) {
        // A limit is reported as reached only while a band is set, so there is one to read here.
        const auto& band = *luld_.band();
        const auto near = [&](const char* which, double limit) {
            out.push_back(make(Kind::luld, Sound::notice,
                               fmt::format("{} within {}% of {} {} at {}", price, luld_.percent(), which, limit,
                                           at_time()),
                               now_ms));
        };
        if (reached.up) near("limit up", band.limit_up);
        if (reached.down) near("limit down", band.limit_down);
    }
    // Without a configured size there are no print alerts; a print of exactly that size counts.
    if (config_.print_shares && size >= *config_.print_shares) {
        out.push_back(make(Kind::print, Sound::notice,
                           fmt::format("{} shares at {}, {}", format_shares(size), price, at_time()), now_ms));
    }
    return !fired_.empty();
}

void Rules::on_halt(bool halted, std::string_view what, std::int64_t now_ms, std::vector<Alert>& out) {
    // A halt that turns into a LULD pause (or back) is a change the trader hears of too.
    if (halted == halted_ && (!halted || what == halt_what_)) {
        return;
    }
    halted_ = halted;
    // Remembered so that a repeated halt with the same text stays silent while one with a new text
    // is told. A repeated resume is silent whatever its text.
    halt_what_ = halted ? std::string(what) : std::string();
    if (halted) {
        out.push_back(make(Kind::halt, Sound::warning, fmt::format("{} at {}", what, format_utc_time(now_ms)), now_ms));
    } else {
        out.push_back(make(Kind::halt, Sound::notice, fmt::format("Trading resumed at {}", format_utc_time(now_ms)),
                           now_ms));
    }
}

void Rules::on_tws_link(bool down, std::string_view message, std::int64_t now_ms, std::vector<Alert>& out) {
    if (down == link_down_) {
        return;
    }
    link_down_ = down;
    out.push_back(make(Kind::connection, down ? Sound::warning : Sound::notice,
                       fmt::format("TWS: {} ({})", message, format_utc_time(now_ms)), now_ms));
}

void Rules::on_connection_lost(std::string_view reason, std::int64_t now_ms, std::vector<Alert>& out) {
    // Lets on_connected() tell a restored connection from a first one, which raises no alert.
    // start() leaves it set, so a restart in between does not lose the news.
    connection_lost_ = true;
    out.push_back(make(Kind::connection, Sound::warning, fmt::format("{} ({})", reason, format_utc_time(now_ms)),
                       now_ms));
}

void Rules::on_connected(std::int64_t now_ms, std::vector<Alert>& out) {
    if (!connection_lost_) {
        return;
    }
    connection_lost_ = false;
    out.push_back(make(Kind::connection, Sound::notice,
                       fmt::format("Connection to TWS restored ({})", format_utc_time(now_ms)), now_ms));
}

Alert Rules::summarize(const Burst& burst) const {
    if (burst.count <= 1) {
        return burst.last;
    }
    std::string what;
    switch (burst.last.kind) {
        case Kind::level: what = fmt::format("{} price levels reached", burst.count); break;
        case Kind::halt: what = fmt::format("{} halt changes", burst.count); break;
        case Kind::luld: what = fmt::format("{} LULD approaches", burst.count); break;
        case Kind::print:
            // Print alerts arise only with a configured size, so the 0 is just a fallback.
            what = fmt::format("{} prints of {}+ shares", burst.count, format_shares(config_.print_shares.value_or(0)));
            break;
        case Kind::connection: what = fmt::format("{} connection changes", burst.count); break;
    }
    // Symbol, title, sound and time are those of the last alert; only the body changes, e.g. "3
    // price levels reached; the last: ...".
    Alert alert = burst.last;
    alert.body = fmt::format("{}; the last: {}", what, burst.last.body);
    return alert;
}

}  // namespace varnholt::alerts

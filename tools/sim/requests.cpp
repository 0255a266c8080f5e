/*
 * Answers one connection's market data requests from a simulated market, or passes them to a
 * ReplayPlayer when a recording is set. handle() decodes a message and calls the matching on(),
 * which applies the script's errors and refusals before it stores a subscription under its request
 * id. pump() and the burst methods then advance the market and give each change to the
 * subscriptions it concerns. send_data() counts the frames of each subscription and decides when
 * its stream falls silent or the connection closes.
 */
#include "requests.hpp"

#include "connection.hpp"
#include "replay_player.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <chrono>

namespace varnholt::sim {

namespace asio = boost::asio;
namespace msg = ibkr::msg;

namespace {

ErrorReply no_definition() { return {200, "No security definition has been found for the request"}; }

}  // namespace

Requests::Requests(Connection& connection, const asio::any_io_executor& strand, uint64_t seed)
    : conn_(connection), market_(seed, connection.core().options.wall), pump_timer_(strand) {
    // replay_ stays null without a recording, and handle(), pump() and stop() choose their path by
    // that.
    if (const auto& source = connection.core().options.replay) {
        replay_ = std::make_unique<ReplayPlayer>(connection, source, strand);
    }
}

// Defined here because destroying replay_ needs the complete ReplayPlayer type, which
// replay_player.hpp supplies.
Requests::~Requests() = default;

void Requests::handle(int32_t msg_id, ibkr::wire::FieldReader& r) {
    // A local script for the whole call, so that one request is answered under one set of rules.
    const Script sc = conn_.core().current_script();
    // Decodes with the client's own decoder, then answers; a request that does not
    // decode is logged and otherwise ignored (it stays recorded).
    auto answer = [&](auto decoded) {
        if (decoded) {
            on(*decoded, sc);
        } else {
            log::target("varnholt_sim")
                ->warn("Request {} on connection {} not understood: {}", msg_id, conn_.id(), r.error());
        }
    };
    if (!r.ok()) return;
    // The time request is still answered below with the present time, also during a replay.
    if (replay_ && msg_id != msg::out::req_current_time) return replay_->handle(msg_id, r);
    switch (msg_id) {
        case msg::out::req_contract_data:
            return answer(msg::decode_req_contract_data(r, conn_.version()));
        case msg::out::req_mkt_depth:
            return answer(msg::decode_req_mkt_depth(r));
        case msg::out::cancel_mkt_depth:
            return answer(msg::decode_cancel_mkt_depth(r));
        case msg::out::req_tick_by_tick:
            return answer(msg::decode_req_tick_by_tick(r));
        case msg::out::cancel_tick_by_tick:
            return answer(msg::decode_cancel_tick_by_tick(r));
        case msg::out::req_mkt_data:
            return answer(msg::decode_req_mkt_data(r));
        case msg::out::cancel_mkt_data:
            return answer(msg::decode_cancel_mkt_data(r));
        case msg::out::req_current_time:
            if (msg::decode_req_current_time(r)) conn_.send(server::current_time(now_ms() / 1000));
            return;
        default:
            return;  // recorded, otherwise ignored
    }
}

// The script is asked first: an error wins over silence, and silence over any answer. A scripted
// count or scripted details make even an unlisted symbol answerable. A count of 0 sends the end
// marker alone.
void Requests::on(const msg::ReqContractData& q, const Script& sc) {
    const std::string& symbol = q.contract.symbol;
    if (auto e = sc.contract_details_error.find(symbol); e != sc.contract_details_error.end()) {
        conn_.send_error(q.req_id, e->second);
        return;
    }
    if (sc.contract_details_unanswered.count(symbol) != 0) return;
    const SymbolInfo* info = Market::find(symbol);
    const bool scripted = sc.contract_details_for.count(symbol) != 0;
    std::size_t count = info || scripted ? 1 : 0;
    if (auto c = sc.contract_details_count.find(symbol); c != sc.contract_details_count.end()) {
        count = c->second;
    } else if (!info && !scripted) {
        conn_.send_error(q.req_id, no_definition());
        return;
    }
    SymbolInfo base = info ? *info : SymbolInfo{symbol, symbol + " INC", "", "", "", "NYSE", "COMMON", 1, 10};
    for (std::size_t i = 0; i < count; ++i) {
        SymbolInfo entry = base;
        entry.con_id = base.con_id + static_cast<int32_t>(i);
        // Further entries differ in contract id and exchange, which makes the symbol ambiguous. A
        // count of 2 for AAPL gives 265598 on NASDAQ and 265599 on ARCA.
        if (i > 0) entry.primary_exchange = Market::venues()[i % Market::venues().size()];
        auto given = sc.contract_details_for.find(symbol);
        // Scripted details are sent unchanged for every entry, so the id and exchange set above
        // apply to generated ones only.
        auto details = given != sc.contract_details_for.end() ? given->second : Market::details(entry);
        conn_.send(server::contract_data(conn_.version(), q.req_id, details));
    }
    conn_.send(server::contract_data_end(q.req_id));
}

void Requests::on(const msg::ReqMktDepth& q, const Script& sc) {
    // Scripted errors do not end the request by themselves; without reject, the subscription goes
    // ahead after them.
    for (const auto& e : sc.depth.errors) conn_.send_error(q.req_id, e);
    if (sc.depth.reject) return;
    Sub sub;
    sub.kind = Kind::depth;
    sub.symbol = q.contract.symbol;
    sub.rows = q.rows;
    sub.smart = q.smart_depth;
    if (!Market::find(sub.symbol)) {
        conn_.send_error(q.req_id, no_definition());
        return;
    }
    if (q.contract.exchange == "SMART" && !sub.smart) {
        conn_.send_error(q.req_id,
                         {10092, "Deep market data is not supported for this combination of security type/exchange"});
        return;
    }
    const auto depth_subs = std::count_if(subs_.begin(), subs_.end(), [](const auto& s) {
        return s.second.kind == Kind::depth;
    });
    // Counted before the new one is added: with a limit of 3 and three running, the fourth request
    // gets error 309.
    if (depth_subs >= sc.max_depth_subscriptions) {
        conn_.send_error(q.req_id, {309, fmt::format("Max number ({}) of market depth requests has been reached",
                                                     sc.max_depth_subscriptions)});
        return;
    }
    // The reference is to the stored entry, so frames sent from here count toward its limits. A
    // request id used again replaces the old subscription and starts from a fresh Sub.
    auto& s = subs_[q.req_id] = sub;
    send_book(q.req_id, s, sc.depth);
    // Goes to every depth subscription of the symbol on this connection, not just to the new one.
    if (sc.depth.burst > 0) depth_rows(s.symbol, sc.depth.burst, sc);
}

void Requests::on(const msg::CancelMktDepth& q, const Script& sc) {
    auto it = subs_.find(q.req_id);
    // The smart depth flag must match the one subscribed with; otherwise the stream goes on and
    // the program gets error 310.
    if (it == subs_.end() || it->second.kind != Kind::depth || it->second.smart != q.smart_depth) {
        conn_.send_error(q.req_id,
                         {310, fmt::format("Can't find the subscribed market depth with tickerId:{}", q.req_id)});
        return;
    }
    // Frames already in flight when TWS handles the cancel.
    for (std::size_t i = 0; i < sc.depth.frames_after_cancel; ++i) {
        auto c = market_.step(it->second.symbol);
        conn_.send(depth_frame(q.req_id, it->second, c));
    }
    subs_.erase(it);
}

void Requests::on(const msg::ReqTickByTick& q, const Script& sc) {
    for (const auto& e : sc.tick_by_tick.errors) conn_.send_error(q.req_id, e);
    if (sc.tick_by_tick.reject) return;
    Sub sub;
    sub.kind = Kind::tick_by_tick;
    sub.symbol = q.contract.symbol;
    if (!Market::find(sub.symbol)) {
        conn_.send_error(q.req_id, no_definition());
        return;
    }
    // Nothing is sent yet; the first frame comes with the next trade.
    subs_[q.req_id] = sub;
}

void Requests::on(const msg::CancelTickByTick& q, const Script&) {
    auto it = subs_.find(q.req_id);
    // The kind is checked because all streams share one id space, and a cancel must not end a
    // stream of another kind.
    if (it == subs_.end() || it->second.kind != Kind::tick_by_tick) {
        conn_.send_error(q.req_id, {300, fmt::format("Can't find EId with tickerId:{}", q.req_id)});
        return;
    }
    subs_.erase(it);
}

void Requests::on(const msg::ReqMktData& q, const Script& sc) {
    const int32_t rid = q.req_id;
    for (const auto& e : sc.market_data.errors) conn_.send_error(rid, e);
    if (sc.market_data.reject) return;
    Sub sub;
    sub.kind = Kind::market_data;
    sub.symbol = q.contract.symbol;
    // The added commas make the search match whole entries: "233,236" contains ",233,", while
    // "100,2330" does not.
    const std::string generic = "," + q.generic_ticks + ",";
    sub.rt_volume = generic.find(",233,") != std::string::npos;
    if (!Market::find(sub.symbol)) {
        conn_.send_error(rid, no_definition());
        return;
    }
    auto& s = subs_[rid] = sub;
    const StreamScript& md = sc.market_data;
    // The opening frames pass through send_data() one at a time, so the script can cut the stream
    // among them. With end_after at 2, the program gets the parameters and the data type but no
    // quote.
    send_data(s, server::tick_req_params(rid, ibkr::TickReqParams{0.01, "9c0001", 3}), md);
    send_data(s, server::market_data_type(rid, 1), md);
    const auto& bids = market_.book(s.symbol, 1);
    const auto& asks = market_.book(s.symbol, 0);
    if (!bids.empty()) {
        send_data(s, server::tick_price(rid, {1, bids[0].price, bids[0].size, 1}), md);
        send_data(s, server::tick_size(rid, {0, bids[0].size}), md);
    }
    if (!asks.empty()) {
        send_data(s, server::tick_price(rid, {2, asks[0].price, asks[0].size, 1}), md);
        send_data(s, server::tick_size(rid, {3, asks[0].size}), md);
    }
    send_data(s, server::tick_generic(rid, {ibkr::halted_tick, 0}), md);
    send_data(s, server::tick_string(rid, {45, std::to_string(now_ms() / 1000)}), md);
}

void Requests::on(const msg::CancelMktData& q, const Script&) {
    auto it = subs_.find(q.req_id);
    if (it == subs_.end() || it->second.kind != Kind::market_data) {
        conn_.send_error(q.req_id, {300, fmt::format("Can't find EId with tickerId:{}", q.req_id)});
        return;
    }
    subs_.erase(it);
}

// The limits are tested after sending, so the frame that reaches one still goes out: with
// end_after at 3, the third frame is the last. A silent subscription stays in subs_ and can still
// be cancelled normally.
void Requests::send_data(Sub& sub, std::string frame, const StreamScript& s) {
    if (sub.silent || conn_.closed()) return;
    conn_.send(std::move(frame));
    ++sub.sent;
    if (s.end_after && sub.sent >= *s.end_after) sub.silent = true;
    if (s.drop_after && sub.sent >= *s.drop_after) {
        sub.silent = true;
        // Closes only once the queued frames are written, so the program receives everything up to
        // the drop.
        conn_.close_when_flushed();
    }
}

// Only the smart form carries the row's venue.
std::string Requests::depth_frame(int32_t req_id, const Sub& sub, const DepthChange& c) const {
    if (sub.smart) {
        return server::market_depth_l2(
            req_id, ibkr::DepthRowL2{c.position, c.row.venue, c.operation, c.side, c.row.price, c.row.size, true});
    }
    return server::market_depth(req_id, ibkr::DepthRow{c.position, c.operation, c.side, c.row.price, c.row.size});
}

// Sends the book as inserts from the top down, so each position directly follows the rows already
// sent. Bids go first.
void Requests::send_book(int32_t req_id, Sub& sub, const StreamScript& s) {
    const auto wall = wall_row(sub);
    for (int32_t side : {1, 0}) {
        const auto& rows = market_.book(sub.symbol, side);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            DepthChange c{side, static_cast<int32_t>(i), 0, rows[i]};
            // Positions only grow, so the first row that is refused ends the side.
            if (!sends(sub, c)) break;
            send_data(sub, depth_frame(req_id, sub, c), s);
        }
        if (wall && wall->side == side) send_data(sub, depth_frame(req_id, sub, *wall), s);
    }
}

// The wall takes the last row the subscription can show: position 9 for 10 rows. It thus differs
// between subscriptions of the same symbol.
std::optional<DepthChange> Requests::wall_row(const Sub& sub) {
    const auto wall = market_.wall(sub.symbol);
    if (!wall || sub.rows < 1) return std::nullopt;
    return DepthChange{wall->first, sub.rows - 1, 0, wall->second};
}

// With 10 rows and a bid wall, bid changes pass at positions 0 to 8 and ask changes at 0 to 9.
// Position 9 on the bid side stays reserved for the wall.
bool Requests::sends(const Sub& sub, const DepthChange& c) {
    if (c.position >= sub.rows) return false;
    const auto wall = wall_row(sub);
    return !(wall && wall->side == c.side && c.position >= wall->position);
}

// One change of the symbol's book, to every depth subscription of it.
void Requests::depth_step(const std::string& symbol, const Script& sc) {
    // Taken once, outside the loop, so all subscriptions see the same change.
    auto c = market_.step(symbol);
    for (auto& [rid, sub] : subs_) {
        if (sub.kind != Kind::depth || sub.symbol != symbol || !sends(sub, c)) continue;
        send_data(sub, depth_frame(rid, sub, c), sc.depth);
    }
}

// Exactly `rows` more rows to every depth subscription of the symbol (changes beyond a
// subscription's row count are not sent to it, so step until each has them).
void Requests::depth_rows(const std::string& symbol, std::size_t rows, const Script& sc) {
    std::map<int32_t, std::size_t> target;
    for (auto& [rid, sub] : subs_) {
        // The goal is set for each subscription from its own count: one that has sent 12 frames
        // and is due 50 more stops at 62.
        if (sub.kind == Kind::depth && sub.symbol == symbol && !sub.silent) target[rid] = sub.sent + rows;
    }
    // The guard ends the loop when a subscription can never reach its goal, such as one with zero
    // rows. For 50 rows it allows 5100 steps.
    for (std::size_t guard = 0; guard < rows * 100 + 100 && !conn_.closed(); ++guard) {
        bool done = true;
        for (auto& [rid, want] : target) {
            auto it = subs_.find(rid);
            // A subscription that has fallen silent on the way counts as finished; otherwise the
            // loop would run to its guard.
            if (it != subs_.end() && !it->second.silent && it->second.sent < want) done = false;
        }
        if (done) return;
        auto c = market_.step(symbol);
        for (auto& [rid, want] : target) {
            auto it = subs_.find(rid);
            // A subscription that has its rows gets no more while the others catch up, which keeps
            // its count exact.
            if (it == subs_.end() || !sends(it->second, c) || it->second.sent >= want) continue;
            send_data(it->second, depth_frame(rid, it->second, c), sc.depth);
        }
    }
}

// One trade serves both kinds of subscription. A market data subscription gets three frames for
// it, or four with rt_volume, and each counts toward the script's limits.
void Requests::trade_step(const std::string& symbol, const Script& sc) {
    auto t = market_.trade(symbol, now_ms());
    for (auto& [rid, sub] : subs_) {
        if (sub.symbol != symbol) continue;
        if (sub.kind == Kind::tick_by_tick) {
            ibkr::TradeTick tick;
            tick.tick_type = 2;
            tick.time = t.time_ms / 1000;
            tick.price = t.price;
            tick.size = t.size;
            tick.exchange = t.venue;
            tick.special_conditions = t.size >= 500 ? "   I" : "";
            send_data(sub, server::tick_by_tick_last(rid, tick), sc.tick_by_tick);
        } else if (sub.kind == Kind::market_data) {
            send_data(sub, server::tick_price(rid, ibkr::PriceTick{4, t.price, t.size, 0}), sc.market_data);
            send_data(sub, server::tick_size(rid, ibkr::SizeTick{5, t.size}), sc.market_data);
            send_data(sub, server::tick_size(rid, ibkr::SizeTick{8, t.total_volume}), sc.market_data);
            if (sub.rt_volume) {
                // The fields are price, size, time, total volume, vwap and a fixed "false". The
                // time is in milliseconds here, while the tick-by-tick frame above uses seconds.
                auto text = fmt::format("{};{};{};{};{};{}", ibkr::wire::format_double(t.price),
                                        ibkr::wire::format_double(t.size), t.time_ms,
                                        ibkr::wire::format_double(t.total_volume),
                                        ibkr::wire::format_double(t.vwap), "false");
                send_data(sub, server::tick_string(rid, ibkr::StringTick{48, text}), sc.market_data);
            }
        }
    }
}

// Returns each symbol once, however many subscriptions it has, so the market moves one step per
// symbol. With false it covers tick-by-tick and market data together.
std::set<std::string> Requests::symbols_of(bool depth) const {
    std::set<std::string> out;
    for (const auto& [rid, sub] : subs_) {
        if ((sub.kind == Kind::depth) == depth) out.insert(sub.symbol);
    }
    return out;
}

asio::awaitable<void> Requests::pump() {
    if (replay_) {
        co_await replay_->run();
        co_return;
    }
    double depth_due = 0;
    double trade_due = 0;
    const auto period = std::chrono::milliseconds(10);
    const auto& options = conn_.core().options;
    while (!stopped_ && !conn_.closed()) {
        pump_timer_.expires_after(period);
        auto [ec] = co_await pump_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || stopped_ || conn_.closed()) co_return;
        const double dt = 0.010;
        // The fraction left over is kept for later rounds: a rate of 250 adds 2.5 each time,
        // giving 2 steps, then 3. Rates apply to each symbol, since every step visits all of them.
        depth_due += options.depth_rate * dt;
        trade_due += options.trade_rate * dt;
        // Fetched on every round, so a changed script also takes hold on streams already running.
        const Script sc = conn_.core().current_script();
        for (; depth_due >= 1; depth_due -= 1) {
            for (const auto& s : symbols_of(true)) depth_step(s, sc);
        }
        for (; trade_due >= 1; trade_due -= 1) {
            for (const auto& s : symbols_of(false)) trade_step(s, sc);
        }
    }
}

void Requests::stop() {
    // Needed besides the cancel, which reaches only a wait in progress; a pump between two waits
    // stops by this flag.
    stopped_ = true;
    pump_timer_.cancel();
    if (replay_) replay_->stop();
}

void Requests::depth_burst(std::size_t rows, const Script& sc) {
    for (const auto& s : symbols_of(true)) depth_rows(s, rows, sc);
}

// The notice must come before the rows, because the program empties its book on it. The market
// itself is not reset: the current book is sent again.
void Requests::depth_reset(const Script& sc) {
    for (auto& [rid, sub] : subs_) {
        if (sub.kind != Kind::depth) continue;
        conn_.send_error(rid, {317, "Market depth data has been RESET. Please empty deep book contents before applying "
                                    "any new entries."});
        send_book(rid, sub, sc.depth);
    }
}

void Requests::depth_halt() {
    for (auto it = subs_.begin(); it != subs_.end();) {
        if (it->second.kind != Kind::depth) {
            ++it;
            continue;
        }
        conn_.send_error(it->first, {316, "Market depth data has been HALTED. Please re-subscribe."});
        // The subscription is gone after this, so a later cancel for the id gets error 310.
        // erase() returns the next entry, which keeps the loop valid.
        it = subs_.erase(it);
    }
}

void Requests::trade_burst(std::size_t trades, const Script& sc) {
    for (std::size_t i = 0; i < trades; ++i) {
        for (const auto& s : symbols_of(false)) trade_step(s, sc);
    }
}

// Bypasses the market, so the total volume and vwap do not change. It goes to every tick-by-tick
// subscription, whatever its symbol.
void Requests::trade_print(double price, std::int64_t size, const Script& sc) {
    for (auto& [rid, sub] : subs_) {
        if (sub.kind != Kind::tick_by_tick) continue;
        ibkr::TradeTick tick;
        tick.tick_type = 2;
        tick.time = now_ms() / 1000;
        tick.price = price;
        tick.size = static_cast<double>(size);
        tick.exchange = "ARCA";
        send_data(sub, server::tick_by_tick_last(rid, tick), sc.tick_by_tick);
    }
}

void Requests::trade_halt_tick(bool past_limit, const Script& sc) {
    for (auto& [rid, sub] : subs_) {
        if (sub.kind != Kind::tick_by_tick) continue;
        ibkr::TradeTick tick;
        // Only the time and the limit flag are set; price and size keep the defaults of TradeTick.
        tick.time = now_ms() / 1000;
        tick.past_limit = past_limit;
        send_data(sub, server::tick_by_tick_last(rid, tick), sc.tick_by_tick);
    }
}

void Requests::halted_tick(double value, const Script& sc) {
    for (auto& [rid, sub] : subs_) {
        if (sub.kind != Kind::market_data) continue;
        // The constant needs its namespace, because inside this method the plain name means the
        // method itself.
        send_data(sub, server::tick_generic(rid, {ibkr::halted_tick, value}), sc.market_data);
    }
}

}  // namespace varnholt::sim

#include "varnholt/sim/gateway.hpp"

// GCC 12 pairs Asio's awaitable frame operator new/delete wrongly in this warning
// (a known false positive for coroutine frames).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "varnholt/ibkr/wire.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/market.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <system_error>

namespace varnholt::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

enum class Kind { depth, tick_by_tick, market_data };

struct Sub {
    Kind kind = Kind::depth;
    std::string symbol;
    int32_t rows = 0;
    bool smart = false;
    bool rt_volume = false;
    std::size_t sent = 0;
    bool silent = false;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string field_at(const std::vector<std::string>& f, std::size_t i) { return i < f.size() ? f[i] : std::string(); }

int32_t int_at(const std::vector<std::string>& f, std::size_t i) {
    auto v = ibkr::wire::parse_int(field_at(f, i));
    return v ? static_cast<int32_t>(*v) : 0;
}

}  // namespace

struct Connection;

struct Gateway::Core : std::enable_shared_from_this<Gateway::Core> {
    Core(asio::any_io_executor ex, GatewayOptions o)
        : strand(asio::make_strand(ex)), acceptor(strand), options(std::move(o)), script(options.script) {}

    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    GatewayOptions options;

    mutable std::mutex mutex;  // script and records
    Script script;
    std::vector<RecordedRequest> requests;
    std::vector<SentFrame> sent;

    // strand only
    std::map<int64_t, std::weak_ptr<Connection>> connections;
    std::set<int32_t> live_client_ids;
    int64_t next_connection = 1;
    bool stopped = false;
    std::atomic<std::size_t> ready_connections{0};
    std::atomic<bool> silent{false};

    Script current_script() const {
        std::lock_guard lock(mutex);
        return script;
    }

    void record(int64_t conn, int32_t client_id, std::vector<std::string> fields) {
        RecordedRequest r;
        r.connection = conn;
        r.client_id = client_id;
        r.msg_id = fields.empty() ? -1 : int_at(fields, 0);
        r.fields = std::move(fields);
        std::lock_guard lock(mutex);
        requests.push_back(std::move(r));
    }

    asio::awaitable<void> accept_loop();
    template <class F>
    void for_each_connection(F f);
};

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<Gateway::Core> c, tcp::socket s, int64_t i)
        : core(std::move(c)), socket(std::move(s)), id(i), market(core->options.seed + static_cast<uint64_t>(i)),
          signal(core->strand, 1), pump_timer(core->strand) {}

    std::shared_ptr<Gateway::Core> core;
    tcp::socket socket;
    int64_t id;
    int32_t client_id = -1;
    int32_t version = 0;
    bool ready = false;
    bool closed = false;
    bool close_when_flushed = false;
    Market market;
    std::deque<std::string> out;
    asio::experimental::concurrent_channel<void(error_code)> signal;
    asio::steady_timer pump_timer;
    std::map<int32_t, Sub> subs;

    void close() {
        if (closed) return;
        closed = true;
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        pump_timer.cancel();
        signal.try_send(error_code{});
        if (client_id >= 0) core->live_client_ids.erase(client_id);
        if (ready) --core->ready_connections;
        core->connections.erase(id);
    }

    void send(std::string frame) {
        if (closed || core->silent.load()) return;
        if (core->options.record_sent) {
            if (auto fields = ibkr::wire::split_fields(std::string_view(frame).substr(ibkr::wire::header_size))) {
                SentFrame s;
                s.connection = id;
                for (auto f : *fields) s.fields.emplace_back(f);
                std::lock_guard lock(core->mutex);
                core->sent.push_back(std::move(s));
            }
        }
        out.push_back(std::move(frame));
        signal.try_send(error_code{});
    }

    void send_raw(std::string bytes) {
        if (closed || core->silent.load()) return;
        out.push_back(std::move(bytes));
        signal.try_send(error_code{});
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        while (!closed) {
            if (out.empty()) {
                if (close_when_flushed) {
                    close();
                    co_return;
                }
                co_await signal.async_receive(use_tuple);
                continue;
            }
            std::string batch;
            while (!out.empty()) {
                batch += out.front();
                out.pop_front();
            }
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
            (void)n;
            if (ec) {
                close();
                co_return;
            }
        }
    }

    // Data frame for a subscription, counted against the script's end/drop limits.
    void send_data(int32_t req_id, Sub& sub, std::string frame, const StreamScript& s) {
        if (sub.silent || closed) return;
        send(std::move(frame));
        ++sub.sent;
        if (s.end_after && sub.sent >= *s.end_after) sub.silent = true;
        if (s.drop_after && sub.sent >= *s.drop_after) {
            sub.silent = true;
            close_when_flushed = true;
            signal.try_send(error_code{});
        }
        (void)req_id;
    }

    const StreamScript& stream_script(const Script& sc, Kind k) const {
        switch (k) {
            case Kind::depth:
                return sc.depth;
            case Kind::tick_by_tick:
                return sc.tick_by_tick;
            case Kind::market_data:
                return sc.market_data;
        }
        return sc.depth;
    }

    std::string depth_frame(int32_t req_id, const Sub& sub, const DepthChange& c) {
        if (sub.smart) {
            return server::market_depth_l2(
                req_id, ibkr::DepthRowL2{c.position, c.row.venue, c.operation, c.side, c.row.price, c.row.size, true});
        }
        return server::market_depth(req_id, ibkr::DepthRow{c.position, c.operation, c.side, c.row.price, c.row.size});
    }

    void send_book(int32_t req_id, Sub& sub, const StreamScript& s) {
        for (int32_t side : {1, 0}) {
            const auto& rows = market.book(sub.symbol, side);
            const std::size_t n = std::min<std::size_t>(rows.size(), static_cast<std::size_t>(std::max(sub.rows, 0)));
            for (std::size_t i = 0; i < n; ++i) {
                DepthChange c{side, static_cast<int32_t>(i), 0, rows[i]};
                send_data(req_id, sub, depth_frame(req_id, sub, c), s);
            }
        }
    }

    // One change of the symbol's book, to every depth subscription of it.
    void depth_step(const std::string& symbol, const Script& sc) {
        auto c = market.step(symbol);
        for (auto& [rid, sub] : subs) {
            if (sub.kind != Kind::depth || sub.symbol != symbol || c.position >= sub.rows) continue;
            send_data(rid, sub, depth_frame(rid, sub, c), sc.depth);
        }
    }

    // Exactly `rows` more rows to every depth subscription of the symbol (changes
    // beyond a subscription's row count are not sent to it, so step until each has them).
    void depth_rows(const std::string& symbol, std::size_t rows, const Script& sc) {
        std::map<int32_t, std::size_t> target;
        for (auto& [rid, sub] : subs) {
            if (sub.kind == Kind::depth && sub.symbol == symbol && !sub.silent) target[rid] = sub.sent + rows;
        }
        for (std::size_t guard = 0; guard < rows * 100 + 100 && !closed; ++guard) {
            bool done = true;
            for (auto& [rid, want] : target) {
                auto it = subs.find(rid);
                if (it != subs.end() && !it->second.silent && it->second.sent < want) done = false;
            }
            if (done) return;
            auto c = market.step(symbol);
            for (auto& [rid, want] : target) {
                auto it = subs.find(rid);
                if (it == subs.end() || c.position >= it->second.rows || it->second.sent >= want) continue;
                send_data(rid, it->second, depth_frame(rid, it->second, c), sc.depth);
            }
        }
    }

    void trade_step(const std::string& symbol, const Script& sc) {
        auto t = market.trade(symbol, now_ms());
        for (auto& [rid, sub] : subs) {
            if (sub.symbol != symbol) continue;
            if (sub.kind == Kind::tick_by_tick) {
                ibkr::TradeTick tick;
                tick.tick_type = 2;
                tick.time = t.time_ms / 1000;
                tick.price = t.price;
                tick.size = t.size;
                tick.exchange = t.venue;
                tick.special_conditions = t.size >= 500 ? "   I" : "";
                send_data(rid, sub, server::tick_by_tick_last(rid, tick), sc.tick_by_tick);
            } else if (sub.kind == Kind::market_data) {
                send_data(rid, sub, server::tick_price(rid, ibkr::PriceTick{4, t.price, t.size, 0}), sc.market_data);
                send_data(rid, sub, server::tick_size(rid, ibkr::SizeTick{5, t.size}), sc.market_data);
                send_data(rid, sub, server::tick_size(rid, ibkr::SizeTick{8, t.total_volume}), sc.market_data);
                if (sub.rt_volume) {
                    auto text = fmt::format("{};{};{};{};{};{}", ibkr::wire::format_double(t.price),
                                            ibkr::wire::format_double(t.size), t.time_ms,
                                            ibkr::wire::format_double(t.total_volume),
                                            ibkr::wire::format_double(t.vwap), "false");
                    send_data(rid, sub, server::tick_string(rid, ibkr::StringTick{48, text}), sc.market_data);
                }
            }
        }
    }

    std::set<std::string> symbols_of(bool depth) const {
        std::set<std::string> out_set;
        for (const auto& [rid, sub] : subs) {
            if ((sub.kind == Kind::depth) == depth) out_set.insert(sub.symbol);
        }
        return out_set;
    }

    asio::awaitable<void> pump() {
        auto self = shared_from_this();
        double depth_due = 0;
        double trade_due = 0;
        const auto period = std::chrono::milliseconds(10);
        while (!closed) {
            pump_timer.expires_after(period);
            auto [ec] = co_await pump_timer.async_wait(use_tuple);
            if (ec || closed) co_return;
            const double dt = 0.010;
            depth_due += core->options.depth_rate * dt;
            trade_due += core->options.trade_rate * dt;
            const Script sc = core->current_script();
            for (; depth_due >= 1; depth_due -= 1) {
                for (const auto& s : symbols_of(true)) depth_step(s, sc);
            }
            for (; trade_due >= 1; trade_due -= 1) {
                for (const auto& s : symbols_of(false)) trade_step(s, sc);
            }
        }
    }

    void error(int32_t req_id, const ErrorReply& e) { send(server::err_msg(version, req_id, e.code, e.message, now_ms())); }

    void on_request(const std::vector<std::string>& f) {
        const Script sc = core->current_script();
        const int32_t msg_id = int_at(f, 0);
        switch (msg_id) {
            case 9: {  // REQ_CONTRACT_DATA
                const int32_t rid = int_at(f, 2);
                const std::string symbol = field_at(f, 4);
                if (auto e = sc.contract_details_error.find(symbol); e != sc.contract_details_error.end()) {
                    error(rid, e->second);
                    return;
                }
                if (sc.contract_details_unanswered.count(symbol) != 0) return;
                const SymbolInfo* info = Market::find(symbol);
                const bool scripted = sc.contract_details_for.count(symbol) != 0;
                std::size_t count = info || scripted ? 1 : 0;
                if (auto c = sc.contract_details_count.find(symbol); c != sc.contract_details_count.end()) {
                    count = c->second;
                } else if (!info && !scripted) {
                    error(rid, {200, "No security definition has been found for the request"});
                    return;
                }
                SymbolInfo base = info ? *info : SymbolInfo{symbol, symbol + " INC", "", "", "", "NYSE", "COMMON", 1, 10};
                for (std::size_t i = 0; i < count; ++i) {
                    SymbolInfo entry = base;
                    entry.con_id = base.con_id + static_cast<int32_t>(i);
                    if (i > 0) entry.primary_exchange = Market::venues()[i % Market::venues().size()];
                    auto given = sc.contract_details_for.find(symbol);
                    auto details = given != sc.contract_details_for.end() ? given->second : Market::details(entry);
                    send(server::contract_data(version, rid, details));
                }
                send(server::contract_data_end(rid));
                return;
            }
            case 10: {  // REQ_MKT_DEPTH
                const int32_t rid = int_at(f, 2);
                for (const auto& e : sc.depth.errors) error(rid, e);
                if (sc.depth.reject) return;
                Sub sub;
                sub.kind = Kind::depth;
                sub.symbol = field_at(f, 4);
                sub.rows = int_at(f, 15);
                sub.smart = int_at(f, 16) != 0;
                if (!Market::find(sub.symbol)) {
                    error(rid, {200, "No security definition has been found for the request"});
                    return;
                }
                if (field_at(f, 10) == "SMART" && !sub.smart) {
                    error(rid, {10092, "Deep market data is not supported for this combination of security type/exchange"});
                    return;
                }
                std::size_t depth_subs = 0;
                for (const auto& [id2, s2] : subs) depth_subs += s2.kind == Kind::depth ? 1 : 0;
                if (static_cast<int32_t>(depth_subs) >= sc.max_depth_subscriptions) {
                    error(rid, {309, fmt::format("Max number ({}) of market depth requests has been reached",
                                                 sc.max_depth_subscriptions)});
                    return;
                }
                auto& s = subs[rid] = sub;
                send_book(rid, s, sc.depth);
                if (sc.depth.burst > 0) depth_rows(s.symbol, sc.depth.burst, sc);
                return;
            }
            case 11: {  // CANCEL_MKT_DEPTH
                const int32_t rid = int_at(f, 2);
                const bool smart = int_at(f, 3) != 0;
                auto it = subs.find(rid);
                if (it == subs.end() || it->second.kind != Kind::depth || it->second.smart != smart) {
                    error(rid, {310, fmt::format("Can't find the subscribed market depth with tickerId:{}", rid)});
                    return;
                }
                // Frames already in flight when TWS handles the cancel.
                for (std::size_t i = 0; i < sc.depth.frames_after_cancel; ++i) {
                    auto c = market.step(it->second.symbol);
                    send(depth_frame(rid, it->second, c));
                }
                subs.erase(it);
                return;
            }
            case 49:  // REQ_CURRENT_TIME
                send(server::current_time(now_ms() / 1000));
                return;
            case 97: {  // REQ_TICK_BY_TICK_DATA
                const int32_t rid = int_at(f, 1);
                for (const auto& e : sc.tick_by_tick.errors) error(rid, e);
                if (sc.tick_by_tick.reject) return;
                Sub sub;
                sub.kind = Kind::tick_by_tick;
                sub.symbol = field_at(f, 3);
                if (!Market::find(sub.symbol)) {
                    error(rid, {200, "No security definition has been found for the request"});
                    return;
                }
                subs[rid] = sub;
                return;
            }
            case 98: {  // CANCEL_TICK_BY_TICK_DATA
                const int32_t rid = int_at(f, 1);
                auto it = subs.find(rid);
                if (it == subs.end() || it->second.kind != Kind::tick_by_tick) {
                    error(rid, {300, fmt::format("Can't find EId with tickerId:{}", rid)});
                    return;
                }
                subs.erase(it);
                return;
            }
            case 1: {  // REQ_MKT_DATA
                const int32_t rid = int_at(f, 2);
                for (const auto& e : sc.market_data.errors) error(rid, e);
                if (sc.market_data.reject) return;
                Sub sub;
                sub.kind = Kind::market_data;
                sub.symbol = field_at(f, 4);
                const std::string generic = "," + field_at(f, 16) + ",";
                sub.rt_volume = generic.find(",233,") != std::string::npos;
                const SymbolInfo* info = Market::find(sub.symbol);
                if (!info) {
                    error(rid, {200, "No security definition has been found for the request"});
                    return;
                }
                auto& s = subs[rid] = sub;
                send_data(rid, s, server::tick_req_params(rid, ibkr::TickReqParams{0.01, "9c0001", 3}), sc.market_data);
                send_data(rid, s, server::market_data_type(rid, 1), sc.market_data);
                const auto& bids = market.book(s.symbol, 1);
                const auto& asks = market.book(s.symbol, 0);
                if (!bids.empty()) {
                    send_data(rid, s, server::tick_price(rid, {1, bids[0].price, bids[0].size, 1}), sc.market_data);
                    send_data(rid, s, server::tick_size(rid, {0, bids[0].size}), sc.market_data);
                }
                if (!asks.empty()) {
                    send_data(rid, s, server::tick_price(rid, {2, asks[0].price, asks[0].size, 1}), sc.market_data);
                    send_data(rid, s, server::tick_size(rid, {3, asks[0].size}), sc.market_data);
                }
                send_data(rid, s, server::tick_generic(rid, {49, 0}), sc.market_data);
                send_data(rid, s, server::tick_string(rid, {45, std::to_string(now_ms() / 1000)}), sc.market_data);
                return;
            }
            case 2: {  // CANCEL_MKT_DATA
                const int32_t rid = int_at(f, 2);
                auto it = subs.find(rid);
                if (it == subs.end() || it->second.kind != Kind::market_data) {
                    error(rid, {300, fmt::format("Can't find EId with tickerId:{}", rid)});
                    return;
                }
                subs.erase(it);
                return;
            }
            default:
                return;  // recorded, otherwise ignored
        }
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        const Script sc = core->current_script();
        // "API\0", then a length-prefixed "v<min>..<max>[ options]" without NUL.
        char head[8];
        auto [ec1, n1] = co_await asio::async_read(socket, asio::buffer(head, 8), use_tuple);
        (void)n1;
        if (ec1 || std::string_view(head, 4) != std::string_view("API\0", 4)) {
            close();
            co_return;
        }
        const auto* u = reinterpret_cast<const unsigned char*>(head + 4);
        const uint32_t len = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
        if (len == 0 || len > 1024) {
            close();
            co_return;
        }
        std::string range(len, '\0');
        auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(range), use_tuple);
        (void)n2;
        if (ec2) {
            close();
            co_return;
        }
        core->record(id, -1, {"API", range});
        if (sc.close_during_handshake) {
            close();
            co_return;
        }
        if (sc.hang_in_handshake) {
            // Keep the socket open and silent until the client gives up.
            char byte = 0;
            co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
            close();
            co_return;
        }
        int32_t client_min = 0;
        int32_t client_max = 0;
        {
            std::string_view v(range);
            v = v.substr(0, v.find(' '));
            if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
            auto dots = v.find("..");
            auto lo = ibkr::wire::parse_int(v.substr(0, dots));
            auto hi = dots == std::string_view::npos ? lo : ibkr::wire::parse_int(v.substr(dots + 2));
            if (!lo || !hi) {
                close();
                co_return;
            }
            client_min = static_cast<int32_t>(*lo);
            client_max = static_cast<int32_t>(*hi);
        }
        version = sc.server_version.value_or(std::min(client_max, core->options.max_version));
        if (!sc.server_version && version < client_min) {
            close();
            co_return;
        }
        asio::co_spawn(core->strand, writer(), asio::detached);
        send(server::server_version(version, fmt::format("{:%Y%m%d %H:%M:%S} UTC", fmt::gmtime(std::time(nullptr)))));

        ibkr::wire::Framer framer;
        bool started = false;
        for (;;) {
            for (;;) {
                auto fr = framer.next();
                if (fr.status == ibkr::wire::ParseStatus::need_more) break;
                if (fr.status == ibkr::wire::ParseStatus::bad) {
                    close();
                    co_return;
                }
                auto split = ibkr::wire::split_fields(fr.payload);
                if (!split) continue;
                std::vector<std::string> fields(split->begin(), split->end());
                const int32_t msg_id = int_at(fields, 0);
                if (!started) {
                    if (msg_id != 71) continue;
                    client_id = int_at(fields, 2);
                    core->record(id, client_id, fields);
                    const Script now = core->current_script();
                    if (now.client_ids_in_use.count(client_id) || core->live_client_ids.count(client_id)) {
                        send(server::err_msg(version, -1, 326,
                                             "Unable to connect as the client id is already in use. Retry with a "
                                             "unique client id.",
                                             now_ms()));
                        client_id = -1;  // not ours to release
                        close_when_flushed = true;
                        signal.try_send(error_code{});
                        co_return;
                    }
                    core->live_client_ids.insert(client_id);
                    started = true;
                    ready = true;
                    ++core->ready_connections;
                    log::target("varnholt_sim")->info("Client connected (connection {}, client id {}, server version {})",
                                                      id, client_id, version);
                    send(server::managed_accounts(core->options.accounts));
                    send(server::next_valid_id(1));
                    send(server::err_msg(version, -1, 2104, "Market data farm connection is OK:usfarm", now_ms()));
                    send(server::err_msg(version, -1, 2106, "HMDS data farm connection is OK:ushmds", now_ms()));
                    send(server::err_msg(version, -1, 2158, "Sec-def data farm connection is OK:secdefil", now_ms()));
                    asio::co_spawn(core->strand, pump(), asio::detached);
                    continue;
                }
                core->record(id, client_id, fields);
                on_request(fields);
            }
            if (closed) co_return;
            auto space = framer.prepare();
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (ec) {
                if (ready) {
                    log::target("varnholt_sim")->info("Client disconnected (connection {}, client id {})", id, client_id);
                }
                close();
                co_return;
            }
            framer.commit(n);
        }
    }
};

template <class F>
void Gateway::Core::for_each_connection(F f) {
    auto copy = connections;
    for (auto& [cid, weak] : copy) {
        if (auto c = weak.lock(); c && c->ready && !c->closed) f(*c);
    }
}

asio::awaitable<void> Gateway::Core::accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (stopped || ec == asio::error::operation_aborted) co_return;
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        const int64_t cid = next_connection++;
        auto conn = std::make_shared<Connection>(shared_from_this(), std::move(socket), cid);
        connections[cid] = conn;
        asio::co_spawn(strand, conn->run(), asio::detached);
    }
}

Gateway::Gateway(asio::any_io_executor ex, GatewayOptions options)
    : core_(std::make_shared<Core>(std::move(ex), std::move(options))) {
    tcp::endpoint ep(asio::ip::make_address(core_->options.bind_address), core_->options.port);
    core_->acceptor.open(ep.protocol());
    core_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    core_->acceptor.bind(ep);
    core_->acceptor.listen();
}

Gateway::~Gateway() { stop(); }

uint16_t Gateway::port() const { return core_->acceptor.local_endpoint().port(); }

void Gateway::start() { asio::co_spawn(core_->strand, core_->accept_loop(), asio::detached); }

void Gateway::stop() {
    asio::post(core_->strand, [core = core_] {
        if (core->stopped) return;
        core->stopped = true;
        error_code ignored;
        core->acceptor.close(ignored);
        auto copy = core->connections;
        for (auto& [cid, weak] : copy) {
            if (auto c = weak.lock()) c->close();
        }
    });
}

void Gateway::set_script(Script script) {
    std::lock_guard lock(core_->mutex);
    core_->script = std::move(script);
}

Script Gateway::script() const { return core_->current_script(); }

void Gateway::send_raw(std::string bytes) {
    asio::post(core_->strand, [core = core_, bytes = std::move(bytes)] {
        core->for_each_connection([&](Connection& c) { c.send_raw(bytes); });
    });
}

void Gateway::send_error(int32_t id, int32_t code, std::string message) {
    asio::post(core_->strand, [core = core_, id, code, message = std::move(message)] {
        core->for_each_connection([&](Connection& c) { c.error(id, {code, message}); });
    });
}

void Gateway::send_connection_code(int32_t code, std::string message) {
    if (message.empty()) {
        switch (code) {
            case 1100:
                message = "Connectivity between IB and Trader Workstation has been lost.";
                break;
            case 1101:
                message = "Connectivity between IB and Trader Workstation has been restored - data lost.";
                break;
            case 1102:
                message = "Connectivity between IB and Trader Workstation has been restored - data maintained.";
                break;
            default:
                message = fmt::format("Simulated notice {}", code);
        }
    }
    send_error(-1, code, std::move(message));
}

void Gateway::depth_burst(std::size_t rows) {
    asio::post(core_->strand, [core = core_, rows] {
        const Script sc = core->current_script();
        core->for_each_connection([&](Connection& c) {
            for (const auto& s : c.symbols_of(true)) c.depth_rows(s, rows, sc);
        });
    });
}

void Gateway::depth_reset() {
    asio::post(core_->strand, [core = core_] {
        const Script sc = core->current_script();
        core->for_each_connection([&](Connection& c) {
            for (auto& [rid, sub] : c.subs) {
                if (sub.kind != Kind::depth) continue;
                c.error(rid, {317, "Market depth data has been RESET. Please empty deep book contents before applying "
                                   "any new entries."});
                c.send_book(rid, sub, sc.depth);
            }
        });
    });
}

void Gateway::trade_halt_tick(bool past_limit) {
    asio::post(core_->strand, [core = core_, past_limit] {
        const Script sc = core->current_script();
        core->for_each_connection([&](Connection& c) {
            for (auto& [rid, sub] : c.subs) {
                if (sub.kind != Kind::tick_by_tick) continue;
                ibkr::TradeTick tick;
                tick.time = now_ms() / 1000;
                tick.past_limit = past_limit;
                c.send_data(rid, sub, server::tick_by_tick_last(rid, tick), sc.tick_by_tick);
            }
        });
    });
}

void Gateway::depth_halt() {
    asio::post(core_->strand, [core = core_] {
        core->for_each_connection([&](Connection& c) {
            for (auto it = c.subs.begin(); it != c.subs.end();) {
                if (it->second.kind != Kind::depth) {
                    ++it;
                    continue;
                }
                c.error(it->first, {316, "Market depth data has been HALTED. Please re-subscribe."});
                it = c.subs.erase(it);
            }
        });
    });
}

void Gateway::trade_burst(std::size_t trades) {
    asio::post(core_->strand, [core = core_, trades] {
        const Script sc = core->current_script();
        core->for_each_connection([&](Connection& c) {
            for (std::size_t i = 0; i < trades; ++i) {
                for (const auto& s : c.symbols_of(false)) c.trade_step(s, sc);
            }
        });
    });
}

void Gateway::set_silent(bool silent) { core_->silent.store(silent); }

void Gateway::drop_connections() {
    asio::post(core_->strand, [core = core_] {
        auto copy = core->connections;
        for (auto& [cid, weak] : copy) {
            if (auto c = weak.lock()) c->close();
        }
    });
}

std::vector<RecordedRequest> Gateway::requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->requests;
}

std::size_t Gateway::request_count(int32_t msg_id) const {
    std::lock_guard lock(core_->mutex);
    std::size_t n = 0;
    for (const auto& r : core_->requests) n += r.msg_id == msg_id ? 1 : 0;
    return n;
}

std::vector<SentFrame> Gateway::sent() const {
    std::lock_guard lock(core_->mutex);
    return core_->sent;
}

std::size_t Gateway::open_connections() const {
    return core_->ready_connections.load();
}

nlohmann::ordered_json Gateway::record_json() const {
    std::lock_guard lock(core_->mutex);
    nlohmann::ordered_json out;
    out["requests"] = nlohmann::ordered_json::array();
    for (const auto& r : core_->requests) {
        nlohmann::ordered_json j;
        j["connection"] = r.connection;
        j["client_id"] = r.client_id;
        j["msg_id"] = r.msg_id;
        j["fields"] = r.fields;
        out["requests"].push_back(std::move(j));
    }
    out["sent"] = nlohmann::ordered_json::array();
    for (const auto& s : core_->sent) {
        nlohmann::ordered_json j;
        j["connection"] = s.connection;
        j["fields"] = s.fields;
        out["sent"].push_back(std::move(j));
    }
    return out;
}

}  // namespace varnholt::sim

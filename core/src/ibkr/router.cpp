#include "varnholt/ibkr/router.hpp"

#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>
#include "varnholt/overloaded.hpp"

namespace varnholt::ibkr {

void log_connection_notice(int32_t code, const std::string& message) {
    if (code >= 2100 && code <= 2199) {
        log::ibkr().info("TWS notice [{}] {}", code, message);
    } else {
        log::ibkr().warn("TWS notice [{}] {}", code, message);
    }
}

namespace {

// A queue past this length means its consumer is falling behind; warned once per doubling.
constexpr std::size_t backlog_warning = 100'000;

bool is_warning_band(int32_t code) { return code >= 2100 && code <= 2199; }

// TWS allows one tick-by-tick request per instrument within 15 s, so requests are keyed by it.
std::string instrument_key(const Contract& c) {
    return fmt::format("{}|{}|{}|{}|{}|{}", c.con_id, c.symbol, c.sec_type, c.exchange, c.primary_exchange, c.currency);
}

// What each kind of request carries besides the contract, and the queue its items go to.
template <class I>
struct Stream {
    using Item = I;
    std::shared_ptr<async::Queue<Item>> queue;
    // Items of the run being dispatched, handed to the queue under one lock at its end.
    std::vector<Item> staged;
};

struct DepthRequest : Stream<DepthItem> {
    int32_t rows = 0;
    bool smart_depth = false;
};

struct TickByTickRequest : Stream<TradeItem> {
    std::string tick_type;
    int32_t number_of_ticks = 0;
    bool ignore_size = false;
};

struct MarketDataRequest : Stream<MarketDataItem> {
    std::string generic_ticks;
    bool snapshot = false;
    bool regulatory_snapshot = false;
};

struct ContractDetailsRequest : Stream<ContractDataEvent> {};

using Request = std::variant<DepthRequest, TickByTickRequest, MarketDataRequest, ContractDetailsRequest>;

}  // namespace

struct Router::Route {
    int32_t req_id = 0;
    Contract contract;
    Request request;
    bool open = true;
    // TWS ended the request itself (a terminal error): no cancel, no 1101 re-request.
    bool ended_at_tws = false;
    // Not at TWS yet: a tick-by-tick re-request waiting for TWS's spacing.
    bool waiting_to_send = false;
    std::size_t next_backlog_warning = backlog_warning;

    template <class R>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<R>(request);
    }

    // Stages `item` for the end of the run if this route's stream carries that kind
    // of item; true when it is the route's first staged item of the run.
    template <class Item>
    bool stage(Item&& item) {
        return std::visit(
            [&](auto& stream) -> bool {
                using Queued = typename std::decay_t<decltype(stream)>::Item;
                if constexpr (std::is_constructible_v<Queued, Item&&>) {
                    stream.staged.emplace_back(std::forward<Item>(item));
                    return stream.staged.size() == 1;
                } else {
                    return false;
                }
            },
            request);
    }

    // Hands the staged items to the queue (one lock, one wake-up).
    void flush() {
        const std::size_t queued = std::visit(
            [](auto& stream) -> std::size_t {
                return stream.staged.empty() ? 0 : stream.queue->try_push_all(stream.staged);
            },
            request);
        if (queued >= next_backlog_warning) {
            log::ibkr().warn("{} items queued for TWS request {} ({}): its consumer is falling behind", queued, req_id,
                             contract.symbol);
            while (next_backlog_warning <= queued) next_backlog_warning *= 2;
        }
    }

    // What was staged still goes out first.
    void end() {
        flush();
        std::visit([](auto& stream) { stream.queue->close(); }, request);
    }
};

Router::Router(boost::asio::any_io_executor ex, SendFn send) : ex_(std::move(ex)), send_(std::move(send)) {}

Router::~Router() { cancel_timers(); }

void Router::set_pacing(Pacing pacing) {
    std::lock_guard lock(mutex_);
    pacing_ = std::move(pacing);
}

void Router::cancel_timers() {
    // Caller holds mutex_ or is the destructor. A pending re-request must not keep the executor busy.
    for (auto& timer : timers_) timer->cancel();
    timers_.clear();
}

void Router::send_request(Route& route) {
    // Caller holds mutex_.
    if (route.is<TickByTickRequest>()) {
        tick_by_tick_sent_[instrument_key(route.contract)] =
            pacing_.now ? pacing_.now() : std::chrono::steady_clock::now();
    }
    send_(request_frame(route));
}

void Router::send_when_allowed(const std::shared_ptr<Route>& route) {
    // Caller holds mutex_. Only tick-by-tick is spaced; the rest goes out at once.
    const auto now = pacing_.now ? pacing_.now() : std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration wait{0};
    if (route->is<TickByTickRequest>()) {
        if (auto it = tick_by_tick_sent_.find(instrument_key(route->contract)); it != tick_by_tick_sent_.end()) {
            wait = it->second + tick_by_tick_request_spacing - now;
        }
    }
    if (wait <= std::chrono::steady_clock::duration::zero()) {
        send_request(*route);
        return;
    }
    route->waiting_to_send = true;
    log::ibkr().warn("Tick-by-tick request for {} waits {} ms: TWS allows one per instrument within 15 s",
                     route->contract.symbol, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    std::weak_ptr<Router> weak = weak_from_this();
    const int32_t id = route->req_id;
    auto fire = [weak, route, id] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // Cancelled, closed or moved on (another 1101) meanwhile: nothing to send.
        if (self->closed_ || !route->open || !route->waiting_to_send || route->req_id != id) return;
        route->waiting_to_send = false;
        self->send_request(*route);
    };
    if (pacing_.call_after) {
        pacing_.call_after(wait, std::move(fire));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ex_, wait);
    timers_.push_back(timer);
    timer->async_wait([weak, timer, fire = std::move(fire)](const boost::system::error_code& ec) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            std::erase(self->timers_, timer);
        }
        if (!ec) fire();
    });
}

void Router::set_server_version(int32_t version) { server_version_.store(version); }

void Router::set_next_request_id(int32_t id) {
    std::lock_guard lock(mutex_);
    if (id > next_id_) next_id_ = id;
}

void Router::set_notice_handler(NoticeFn handler) {
    std::lock_guard lock(mutex_);
    notice_handler_ = std::move(handler);
}

bool Router::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t Router::open_routes() const {
    std::lock_guard lock(mutex_);
    return routes_.size();
}

std::string Router::request_frame(const Route& r) const {
    return std::visit(
        Overloaded{
            [&](const DepthRequest& q) { return msg::encode_req_mkt_depth(r.req_id, r.contract, q.rows, q.smart_depth); },
            [&](const TickByTickRequest& q) {
                return msg::encode_req_tick_by_tick(r.req_id, r.contract, q.tick_type, q.number_of_ticks,
                                                    q.ignore_size);
            },
            [&](const MarketDataRequest& q) {
                return msg::encode_req_mkt_data(r.req_id, r.contract, q.generic_ticks, q.snapshot,
                                                q.regulatory_snapshot);
            },
            [&](const ContractDetailsRequest&) {
                return msg::encode_req_contract_data(r.req_id, r.contract, server_version_.load());
            },
        },
        r.request);
}

namespace {

std::string cancel_frame(const Router::Route& r) {
    return std::visit(Overloaded{
                          [&](const DepthRequest& q) { return msg::encode_cancel_mkt_depth(r.req_id, q.smart_depth); },
                          [&](const TickByTickRequest&) { return msg::encode_cancel_tick_by_tick(r.req_id); },
                          [&](const MarketDataRequest&) { return msg::encode_cancel_mkt_data(r.req_id); },
                          [](const ContractDetailsRequest&) { return std::string(); },  // TWS has no cancel for these
                      },
                      r.request);
}

Result<void> check_contract(const Contract& c) {
    for (const std::string* s : {&c.symbol, &c.sec_type, &c.exchange, &c.currency, &c.primary_exchange}) {
        if (!msg::is_printable_ascii(*s)) {
            return make_error(fmt::format("contract field '{}' contains characters TWS does not accept", *s));
        }
    }
    if (c.symbol.empty()) return make_error("contract has no symbol");
    return {};
}

}  // namespace

template <class R>
Result<Subscription<typename R::Item>> Router::open(const Contract& c, R request) {
    using Item = typename R::Item;
    if (auto ok = check_contract(c); !ok) return make_error(ok.error());
    auto queue = std::make_shared<async::Queue<Item>>(ex_);
    request.queue = queue;
    auto route = std::make_shared<Route>();
    route->contract = c;
    route->request = std::move(request);
    std::lock_guard lock(mutex_);
    if (closed_) return make_error(fmt::format("not connected to TWS: {}", close_reason_));
    route->req_id = next_id_++;
    routes_[route->req_id] = route;
    send_request(*route);
    std::weak_ptr<Router> weak = weak_from_this();
    auto on_drop = [weak, route] {
        if (auto self = weak.lock()) self->cancel(route);
    };
    return Subscription<Item>(std::move(queue), std::move(on_drop), route->req_id);
}

Result<Subscription<DepthItem>> Router::open_depth(const Contract& c, int32_t rows, bool smart_depth) {
    DepthRequest request;
    request.rows = rows;
    request.smart_depth = smart_depth;
    return open(c, std::move(request));
}

Result<Subscription<TradeItem>> Router::open_tick_by_tick(const Contract& c, std::string tick_type,
                                                          int32_t number_of_ticks, bool ignore_size) {
    if (!msg::is_printable_ascii(tick_type)) return make_error("tick type contains characters TWS does not accept");
    TickByTickRequest request;
    request.tick_type = std::move(tick_type);
    request.number_of_ticks = number_of_ticks;
    request.ignore_size = ignore_size;
    return open(c, std::move(request));
}

Result<Subscription<MarketDataItem>> Router::open_market_data(const Contract& c, std::string generic_ticks,
                                                              bool snapshot, bool regulatory_snapshot) {
    if (!msg::is_printable_ascii(generic_ticks)) {
        return make_error("generic tick list contains characters TWS does not accept");
    }
    MarketDataRequest request;
    request.generic_ticks = std::move(generic_ticks);
    request.snapshot = snapshot;
    request.regulatory_snapshot = regulatory_snapshot;
    return open(c, std::move(request));
}

Result<Subscription<ContractDataEvent>> Router::open_contract_details(const Contract& c) {
    return open(c, ContractDetailsRequest{});
}

void Router::cancel(const std::shared_ptr<Route>& route) {
    std::lock_guard lock(mutex_);
    if (!route->open) return;
    route->open = false;
    auto it = routes_.find(route->req_id);
    if (it != routes_.end() && it->second == route) routes_.erase(it);
    if (!closed_ && !route->ended_at_tws && !route->waiting_to_send) {
        auto frame = cancel_frame(*route);
        if (!frame.empty()) send_(std::move(frame));
    }
}

void Router::cancel_all(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::vector<Route*> open_routes;  // cancelled in request order, so the wire is reproducible
    for (auto& [id, route] : routes_) {
        if (!route->open || route->ended_at_tws || route->waiting_to_send) continue;
        open_routes.push_back(route.get());
    }
    std::sort(open_routes.begin(), open_routes.end(), [](auto* a, auto* b) { return a->req_id < b->req_id; });
    for (auto* route : open_routes) {
        auto frame = cancel_frame(*route);
        if (!frame.empty()) send_(std::move(frame));
    }
    closed_ = true;
    close_reason_ = reason;
    cancel_timers();
    for (auto& [id, route] : routes_) {
        route->open = false;
        route->end();
    }
    routes_.clear();
}

void Router::close(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    cancel_timers();
    for (auto& [id, route] : routes_) {
        route->open = false;
        route->end();
    }
    routes_.clear();
}

template <class Item>
void Router::push(const std::shared_ptr<Route>& route, Item&& item) {
    // Caller holds mutex_ inside a run (dispatch_all), which flushes what was staged.
    if (route->stage(std::forward<Item>(item))) touched_.push_back(route);
}

void Router::flush_touched() {
    // Caller holds mutex_.
    for (const auto& route : touched_) route->flush();
    touched_.clear();
}

template <class Value>
void Router::deliver(std::optional<int32_t> req_id, const std::string& decode_error, const char* name, Value&& value) {
    // Caller holds mutex_.
    if (!req_id) {
        log::ibkr().warn("Skipping malformed {} message from TWS: {}", name, decode_error);
        return;
    }
    // A busy run is one request's rows back to back: look its route up once.
    if (!cached_route_ || cached_route_->req_id != *req_id || !cached_route_->open) {
        auto it = routes_.find(*req_id);
        if (it == routes_.end()) return;  // cancelled or never ours: TWS keeps sending for a while
        cached_route_ = it->second;
    }
    const std::shared_ptr<Route>& route = cached_route_;
    if (decode_error.empty()) {
        using V = std::decay_t<Value>;
        bool pushed = false;
        if constexpr (std::is_same_v<V, DepthRow> || std::is_same_v<V, DepthRowL2>) {
            pushed = route->is<DepthRequest>();
        } else if constexpr (std::is_same_v<V, TradeTick>) {
            pushed = route->is<TickByTickRequest>();
        } else {
            pushed = route->is<MarketDataRequest>();
        }
        if (pushed) push(route, std::forward<Value>(value));
        return;
    }
    auto text = fmt::format("malformed {} message from TWS: {}", name, decode_error);
    std::visit(Overloaded{
                   [&](const DepthRequest&) { push(route, ErrorItem{client_decode_error_code, std::move(text)}); },
                   [&](const TickByTickRequest&) { push(route, ErrorItem{client_decode_error_code, std::move(text)}); },
                   // Its consumers read only string ticks; a bad tick is skipped.
                   [&](const MarketDataRequest&) { log::ibkr().warn("Skipping {} (request {})", text, *req_id); },
                   [&](const ContractDetailsRequest&) { log::ibkr().warn("Skipping {} (request {})", text, *req_id); },
               },
               route->request);
}

void Router::on_connection_code(int32_t code) {
    // Caller holds mutex_. 1101: TWS lost our subscriptions with the data. Cancel each
    // at its old id (harmless if TWS already forgot it, and it frees a depth slot if
    // not) and ask again under a new id, so frames still in flight for the old id are
    // dropped instead of landing in the freshly reset book.
    if (code != 1101 || closed_) return;
    // A request TWS ended itself stays ended; one still waiting for its spacing is
    // sent when allowed anyway. Tick-by-tick goes again only when TWS's spacing allows.
    std::vector<std::shared_ptr<Route>> again;
    for (auto& [id, route] : routes_) {
        if (!route->is<ContractDetailsRequest>() && !route->ended_at_tws && !route->waiting_to_send) {
            again.push_back(route);
        }
    }
    for (auto& route : again) {
        routes_.erase(route->req_id);
        if (route->is<DepthRequest>()) push(route, DepthReset{});
        send_(cancel_frame(*route));
        route->req_id = next_id_++;
        routes_[route->req_id] = route;
        send_when_allowed(route);
    }
    if (!again.empty()) log::ibkr().warn("Re-requested {} TWS subscription(s) after data loss (1101)", again.size());
}

void Router::end_route(const std::shared_ptr<Route>& route) {
    // Caller holds mutex_.
    route->open = false;
    route->end();
    if (auto it = routes_.find(route->req_id); it != routes_.end() && it->second == route) routes_.erase(it);
}

void Router::on_error(const msg::ErrMsg& e, std::vector<Notice>& notices) {
    // Caller holds mutex_.
    if (e.id == -1) {
        log_connection_notice(e.code, e.message);
        on_connection_code(e.code);
        notices.push_back(Notice{e.code, e.message});
        return;
    }
    auto it = routes_.find(e.id);
    if (it == routes_.end()) {
        // 310/300 after a cancel, order ids, 2147483647 on request-less validation errors.
        return;
    }
    auto route = it->second;
    // TWS has dropped the request; a cancel would only earn a 300/310. 316 is apart:
    // the depth halted, and the cancel comes before the new request.
    if (!route->is<ContractDetailsRequest>() && ends_stream(e.code) && e.code != 316) route->ended_at_tws = true;
    std::visit(Overloaded{
                   [&](const DepthRequest&) {
                       if (is_warning_band(e.code)) {
                           push(route, Notice{e.code, e.message});
                           return;
                       }
                       push(route, ErrorItem{e.code, e.message});
                       // 317: TWS reset its book; the consumer must empty its own before the fresh inserts.
                       if (e.code == 317) push(route, DepthReset{});
                   },
                   [&](const TickByTickRequest&) { push(route, ErrorItem{e.code, e.message}); },
                   [&](const MarketDataRequest&) { push(route, Notice{e.code, e.message}); },
                   [&](const ContractDetailsRequest&) {
                       if (is_warning_band(e.code)) {
                           log::ibkr().warn("TWS notice for contract details of {}: [{}] {}", route->contract.symbol,
                                            e.code, e.message);
                           return;
                       }
                       push(route, ErrorItem{e.code, e.message});
                       end_route(route);
                   },
               },
               route->request);
}

void Router::dispatch_one(std::string_view payload, std::vector<Notice>& notices) {
    // Caller holds mutex_.
    try {
        wire::FieldReader r(payload);
        const int32_t id = r.i32("msgId");
        if (!r.ok()) {
            log::ibkr().warn("Skipping TWS message with a bad message id: {}", r.error());
            return;
        }
        switch (id) {
            case msg::in::market_depth_l2: {
                DepthRowL2 row;
                auto req = msg::decode_market_depth_l2(r, row);
                deliver(req, r.error(), "MARKET_DEPTH_L2", std::move(row));
                break;
            }
            case msg::in::market_depth: {
                DepthRow row;
                auto req = msg::decode_market_depth(r, row);
                deliver(req, r.error(), "MARKET_DEPTH", row);
                break;
            }
            case msg::in::tick_by_tick: {
                TradeTick tick;
                int32_t type = 0;
                auto req = msg::decode_tick_by_tick(r, type, tick);
                if (r.ok() && type != 1 && type != 2) return;  // BidAsk / MidPoint: never requested here
                deliver(req, r.error(), "TICK_BY_TICK", std::move(tick));
                break;
            }
            case msg::in::tick_string: {
                StringTick t;
                auto req = msg::decode_tick_string(r, t);
                deliver(req, r.error(), "TICK_STRING", std::move(t));
                break;
            }
            case msg::in::tick_price: {
                PriceTick t;
                auto req = msg::decode_tick_price(r, t);
                deliver(req, r.error(), "TICK_PRICE", t);
                break;
            }
            case msg::in::tick_size: {
                SizeTick t;
                auto req = msg::decode_tick_size(r, t);
                deliver(req, r.error(), "TICK_SIZE", t);
                break;
            }
            case msg::in::tick_generic: {
                GenericTick t;
                auto req = msg::decode_tick_generic(r, t);
                deliver(req, r.error(), "TICK_GENERIC", t);
                break;
            }
            case msg::in::market_data_type: {
                MarketDataType t;
                auto req = msg::decode_market_data_type(r, t);
                deliver(req, r.error(), "MARKET_DATA_TYPE", t);
                break;
            }
            case msg::in::tick_req_params: {
                TickReqParams t;
                auto req = msg::decode_tick_req_params(r, t);
                deliver(req, r.error(), "TICK_REQ_PARAMS", std::move(t));
                break;
            }
            case msg::in::err_msg: {
                auto e = msg::decode_err_msg(r, server_version_.load());
                if (!r.ok()) {
                    log::ibkr().warn("Skipping malformed ERR_MSG from TWS: {}", r.error());
                    return;
                }
                on_error(e, notices);
                break;
            }
            case msg::in::contract_data: {
                ContractDetails d;
                auto req = msg::decode_contract_data(r, d, server_version_.load());
                if (!req) {
                    log::ibkr().warn("Skipping malformed CONTRACT_DATA from TWS: {}", r.error());
                    return;
                }
                auto it = routes_.find(*req);
                if (it == routes_.end() || !it->second->is<ContractDetailsRequest>()) return;
                auto route = it->second;
                if (r.ok()) {
                    push(route, std::move(d));
                } else {
                    // A details list with a broken entry cannot be trusted: fail the request.
                    push(route, ErrorItem{client_decode_error_code,
                                          fmt::format("malformed CONTRACT_DATA message from TWS: {}", r.error())});
                    end_route(route);
                }
                break;
            }
            case msg::in::contract_data_end: {
                auto req = msg::decode_contract_data_end(r);
                if (!req) {
                    log::ibkr().warn("Skipping malformed CONTRACT_DATA_END from TWS: {}", r.error());
                    return;
                }
                auto it = routes_.find(*req);
                if (it == routes_.end() || !it->second->is<ContractDetailsRequest>()) return;
                auto route = it->second;
                push(route, ContractDataEnd{});
                end_route(route);
                break;
            }
            default:
                // Order, account and news replays etc.: a viewer skips them whole.
                break;
        }
    } catch (const std::exception& ex) {
        log::ibkr().error("Dropped a TWS message that could not be handled: {}", ex.what());
    } catch (...) {
        log::ibkr().error("Dropped a TWS message that could not be handled");
    }
}

void Router::dispatch(std::string_view payload) noexcept { dispatch_all(std::span<const std::string_view>(&payload, 1)); }

void Router::dispatch_all(std::span<const std::string_view> payloads) noexcept {
    std::vector<Notice> notices;
    NoticeFn handler;
    {
        std::lock_guard lock(mutex_);
        for (const auto payload : payloads) dispatch_one(payload, notices);
        cached_route_.reset();
        flush_touched();
        if (!notices.empty()) handler = notice_handler_;
    }
    // Outside the lock: the handler may open or cancel requests.
    if (handler) {
        for (const auto& notice : notices) {
            try {
                handler(notice);
            } catch (const std::exception& ex) {
                log::ibkr().error("Connection notice handler failed: {}", ex.what());
            }
        }
    }
}

}  // namespace varnholt::ibkr

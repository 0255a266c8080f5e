/*
 * Keeps the open TWS requests by id and hands each incoming message to the subscription that asked
 * for it. Opening registers a route and sends its frame; dispatch_all decodes a run of frames,
 * stages the items on their routes and passes them to the queues at the end of the run. One mutex,
 * shared with the resubscriber, guards the routes, and the helpers marked so expect it to be held.
 * The send function is called under that mutex, so it must not call back into the router's locking
 * methods. The router must be owned by a shared_ptr, because dropped subscriptions and delayed
 * re-requests reach it through weak_from_this.
 */
#include "varnholt/ibkr/router.hpp"

#include "route.hpp"
#include "varnholt/ibkr/inbound.hpp"
#include "varnholt/log.hpp"
#include "varnholt/overloaded.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <variant>
#include <vector>

namespace varnholt::ibkr {

// Notices in the 2100 to 2199 band are logged as info and other codes as warnings, so 2104 is info
// and 1101 a warning.
void log_connection_notice(int32_t code, const std::string& message) {
    if (code >= 2100 && code <= 2199) {
        log::ibkr().info("TWS notice [{}] {}", code, message);
    } else {
        log::ibkr().warn("TWS notice [{}] {}", code, message);
    }
}

namespace {

// Must match the band in ends_stream. If this one were wider, on_error could mark a depth route as
// ended while handing its consumer a mere notice.
bool is_warning_band(int32_t code) { return code >= 2100 && code <= 2199; }

// Refuses a contract before an id is spent on it. Only the symbol must be non-empty, even when
// con_id is set; the other strings may be empty but not hold unprintable characters.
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

// The resubscriber is built from the members, since the parameters have been moved from by then.
// ex_, mutex_ and send_ must therefore be declared before resubscriber_ in the class.
Router::Router(boost::asio::any_io_executor ex, SendFn send)
    : ex_(std::move(ex)), send_(std::move(send)), resubscriber_(ex_, mutex_, send_) {}

void Router::set_pacing(Pacing pacing) {
    std::lock_guard lock(mutex_);
    resubscriber_.set_pacing(std::move(pacing));
}

// Stored without the mutex because open_contract_details loads it without holding it.
void Router::set_server_version(int32_t version) { server_version_.store(version); }

void Router::set_next_request_id(int32_t id) {
    std::lock_guard lock(mutex_);
    // The counter only moves forward, so an id already given out is not used again: with next_id_
    // at 12, an offered 5 changes nothing and 40 makes the next request 40.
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
    // Includes requests that TWS has ended but whose subscription is still held, and those waiting
    // to be sent again.
    return routes_.size();
}

// Shared path of the open_ methods: checks the contract, registers a route under a fresh id, sends
// the request and returns a subscription that cancels the route when dropped.
template <class R>
Result<Subscription<typename R::Item>> Router::open(const Contract& c, R request) {
    using Item = typename R::Item;
    if (auto ok = check_contract(c); !ok) return make_error(ok.error());
    // The route and the subscription share this queue: the router fills it and the consumer reads
    // it.
    auto queue = std::make_shared<async::Queue<Item>>(ex_);
    request.queue = queue;
    auto route = std::make_shared<Route>();
    route->contract = c;
    route->request = std::move(request);
    // Held from the closed check until the request is sent, so a close cannot slip in between and
    // an early answer cannot be dispatched before its route is registered.
    std::lock_guard lock(mutex_);
    if (closed_) return make_error(fmt::format("not connected to TWS: {}", close_reason_));
    route->req_id = next_id_++;
    routes_[route->req_id] = route;
    // Goes through the resubscriber, which notes the time of a tick-by-tick request. A re-request
    // after 1101 works out its wait from that time; this first request goes out at once.
    resubscriber_.send(*route);
    // A weak pointer, so a subscription that outlives the router does not keep it alive; dropping
    // it then does nothing.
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
    // check_contract covers only the contract, so text specific to a request is checked before it
    // gets there.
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
    ContractDetailsRequest request;
    request.server_version = server_version_.load();
    return open(c, std::move(request));
}

// Runs when a subscription is dropped. A route that was already cancelled or ended returns at the
// open check, so no second cancel is sent.
void Router::cancel(const std::shared_ptr<Route>& route) {
    std::lock_guard lock(mutex_);
    if (!route->open) return;
    route->open = false;
    auto it = routes_.find(route->req_id);
    // The entry is erased only if it is still this route, so another route under the same id would
    // be left alone.
    if (it != routes_.end() && it->second == route) routes_.erase(it);
    // TWS holds nothing to cancel if it ended the request itself or if the re-request has not gone
    // out: request_again has already cancelled the old id. A delayed send later finds the route
    // closed and gives up.
    if (!closed_ && !route->ended_at_tws && !route->waiting_to_send) {
        auto frame = cancel_frame(*route);
        if (!frame.empty()) send_(std::move(frame));
    }
}

// Tells TWS about each live request before ending the routes, whereas close ends them without
// sending anything. The cancels must come first, because end_all empties routes_.
void Router::cancel_all(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Plain pointers are enough: routes_ owns the routes and cannot change while the lock is held.
    std::vector<Route*> open_routes;  // cancelled in request order, so the wire is reproducible
    for (auto& [id, route] : routes_) {
        if (!route->open || route->ended_at_tws || route->waiting_to_send) continue;
        open_routes.push_back(route.get());
    }
    // routes_ is an unordered map, so its own order is unspecified.
    std::sort(open_routes.begin(), open_routes.end(), [](auto* a, auto* b) { return a->req_id < b->req_id; });
    for (auto* route : open_routes) {
        auto frame = cancel_frame(*route);
        if (!frame.empty()) send_(std::move(frame));
    }
    end_all(reason);
}

void Router::close(const std::string& reason) {
    std::lock_guard lock(mutex_);
    // The first reason stays; a later close does not replace the one that open reports.
    if (closed_) return;
    end_all(reason);
}

void Router::end_all(const std::string& reason) {
    // Caller holds mutex_.
    closed_ = true;
    close_reason_ = reason;
    // Drops the re-requests still waiting for their spacing, which would otherwise be sent after
    // the close.
    resubscriber_.stop();
    for (auto& [id, route] : routes_) {
        // A subscription dropped later finds its route closed, so cancel returns early.
        route->open = false;
        route->end();
    }
    routes_.clear();
}

// stage returns true only for a route's first staged item, so three rows for one route in a run
// give one entry in touched_ and one flush of three items.
template <class Item>
void Router::push(const std::shared_ptr<Route>& route, Item&& item) {
    // Caller holds mutex_ inside a run (dispatch_all), which flushes what was staged.
    if (route->stage(std::forward<Item>(item))) touched_.push_back(route);
}

// touched_ shares ownership, so a route that ended and left routes_ during the run is still alive
// here.
void Router::flush_touched() {
    // Caller holds mutex_.
    for (const auto& route : touched_) route->flush();
    touched_.clear();
}

// Passes a decoded value, or the news that it was malformed, to the route of its request. Without
// a readable id there is nobody to tell, so the message is only logged.
template <class Value>
void Router::deliver(const msg::InboundKind& kind, std::optional<int32_t> req_id, const std::string& decode_error,
                     Value&& value) {
    // Caller holds mutex_.
    if (!req_id) {
        log::ibkr().warn("Skipping malformed {} message from TWS: {}", kind.name, decode_error);
        return;
    }
    // A busy run is one request's rows back to back: look its route up once.
    if (!cached_route_ || cached_route_->req_id != *req_id || !cached_route_->open) {
        // Reached when the cached route does not fit. Comparing ids also covers a 1101 in mid-run:
        // if the cached route moved from id 7 to 12, a late row for 7 is looked up here, finds
        // nothing and is dropped.
        auto it = routes_.find(*req_id);
        if (it == routes_.end()) return;  // cancelled or never ours: TWS keeps sending for a while
        cached_route_ = it->second;
    }
    const std::shared_ptr<Route>& route = cached_route_;
    if (decode_error.empty()) {
        push(route, std::forward<Value>(value));  // staged only if the route's stream carries it
        return;
    }
    // Depth and tick-by-tick consumers get the failure as an item in their stream, in order with
    // the good ones, and the route stays open.
    auto text = fmt::format("malformed {} message from TWS: {}", kind.name, decode_error);
    std::visit(Overloaded{
                   [&](const DepthRequest&) { push(route, ErrorItem{client_decode_error_code, std::move(text)}); },
                   [&](const TickByTickRequest&) { push(route, ErrorItem{client_decode_error_code, std::move(text)}); },
                   // Its consumers read only string ticks; a bad tick is skipped.
                   [&](const MarketDataRequest&) { log::ibkr().warn("Skipping {} (request {})", text, *req_id); },
                   [&](const ContractDetailsRequest&) { log::ibkr().warn("Skipping {} (request {})", text, *req_id); },
               },
               route->request);
}

// Ends a route from TWS's side without sending a cancel. An item pushed just before still reaches
// the consumer, because end flushes before it closes the queue.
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
        // 1101: TWS lost our subscriptions with the data; the rows under the new ids build a fresh book.
        if (e.code == 1101 && !closed_) {
            for (const auto& route : resubscriber_.request_again(routes_, next_id_, weak_from_this())) {
                // Staged behind the old rows of the same run, so the consumer sees the old rows,
                // then the reset, then the rows of the new request.
                if (route->is<DepthRequest>()) push(route, DepthReset{});
            }
        }
        // Only collected here, since the handler must run without the lock.
        notices.push_back(Notice{e.code, e.message});
        return;
    }
    auto it = routes_.find(e.id);
    if (it == routes_.end()) {
        // 310/300 after a cancel, order ids, 2147483647 on request-less validation errors.
        return;
    }
    // A copy of the pointer, not a reference into the map: end_route erases the map entry while
    // the route is still in use.
    auto route = it->second;
    // TWS has dropped the request; a cancel would only earn a 300/310. 316 is apart:
    // the depth halted, and the cancel comes before the new request.
    if (!route->is<ContractDetailsRequest>() && ends_stream(e.code) && e.code != 316) route->ended_at_tws = true;
    // Only contract details are closed by an error. The other streams keep their route and queue
    // until the consumer drops the subscription, and ended_at_tws then spares the cancel. A 317 on
    // a depth route gives an ErrorItem followed by a DepthReset, and the request stays live.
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
                       // A notice in this band does not end the request; its details may still
                       // follow. Any other code fails it below.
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

// Finds the route for messages that can end a contract details request. Returns null if the id was
// unreadable, the request is gone or the id belongs to another kind of request. The returned
// pointer keeps the route alive while end_route erases it.
std::shared_ptr<Route> Router::contract_details_route(const msg::InboundKind& kind, std::optional<int32_t> req_id,
                                                      const std::string& decode_error) {
    // Caller holds mutex_.
    if (!req_id) {
        log::ibkr().warn("Skipping malformed {} from TWS: {}", kind.name, decode_error);
        return nullptr;
    }
    auto it = routes_.find(*req_id);
    if (it == routes_.end() || !it->second->is<ContractDetailsRequest>()) return nullptr;
    return it->second;
}

// Handles one frame of a run. Exceptions stop here, so one bad frame does not cost the rest of the
// run its dispatch and flush, nor escape the noexcept caller.
void Router::dispatch_one(std::string_view payload, msg::Inbound& message, std::vector<Notice>& notices) {
    // Caller holds mutex_.
    try {
        wire::FieldReader r(payload);
        msg::decode_inbound(r, server_version_.load(), message);
        if (!message.kind) {
            // Order, account and news replays etc.: a viewer skips them whole.
            if (!r.ok()) log::ibkr().warn("Skipping TWS message with a bad message id: {}", r.error());
            return;
        }
        const msg::InboundKind& kind = *message.kind;
        const std::optional<int32_t> req_id = message.request_id;
        // An exact overload wins over the generic one. A message type without its own case falls
        // through to deliver, which stages it only if the route's stream can hold it.
        std::visit(Overloaded{
                       [&](msg::ErrMsg& e) {
                           if (!r.ok()) {
                               log::ibkr().warn("Skipping malformed {} from TWS: {}", kind.name, r.error());
                               return;
                           }
                           on_error(e, notices);
                       },
                       [&](ContractDetails& details) {
                           auto route = contract_details_route(kind, req_id, r.error());
                           if (!route) return;
                           if (r.ok()) {
                               push(route, std::move(details));
                               return;
                           }
                           // A details list with a broken entry cannot be trusted: fail the request.
                           auto text = fmt::format("malformed {} message from TWS: {}", kind.name, r.error());
                           push(route, ErrorItem{client_decode_error_code, std::move(text)});
                           end_route(route);
                       },
                       [&](ContractDataEnd& end) {
                           // A malformed end message still ends the request as long as its id was
                           // readable.
                           auto route = contract_details_route(kind, req_id, r.error());
                           if (!route) return;
                           push(route, end);
                           end_route(route);
                       },
                       [&](TradeTick& tick) {
                           // BidAsk / MidPoint: never requested here.
                           if (r.ok() && tick.tick_type != 1 && tick.tick_type != 2) return;
                           // A tick that failed to decode gets here whatever its type says, and
                           // deliver reports it to the consumer.
                           deliver(kind, req_id, r.error(), std::move(tick));
                       },
                       [](msg::NextValidId&) {},  // the handshake's; a later one changes nothing
                       [](std::monostate) {},
                       [&](auto& value) { deliver(kind, req_id, r.error(), std::move(value)); },
                   },
                   message.value);
    } catch (const std::exception& ex) {
        log::ibkr().error("Dropped a TWS message that could not be handled: {}", ex.what());
    } catch (...) {
        log::ibkr().error("Dropped a TWS message that could not be handled");
    }
}

void Router::dispatch(std::string_view payload) noexcept { dispatch_all(std::span<const std::string_view>(&payload, 1)); }

// Handles a run of frames under one lock, so each queue is filled once per run and not once per
// frame. Notices wait until the lock is released.
void Router::dispatch_all(std::span<const std::string_view> payloads) noexcept {
    std::vector<Notice> notices;
    NoticeFn handler;
    {
        std::lock_guard lock(mutex_);
        msg::Inbound message;
        for (const auto payload : payloads) dispatch_one(payload, message, notices);
        // The cache lasts for one run, so it does not keep a cancelled route alive between runs.
        cached_route_.reset();
        // Must come before the unlock: a cancel or close from another thread then finds no
        // half-delivered run, and the items are queued before the notice handler runs.
        flush_touched();
        // Copied under the lock because set_notice_handler may replace it at any moment.
        if (!notices.empty()) handler = notice_handler_;
    }
    // Outside the lock: the handler may open or cancel requests.
    if (handler) {
        for (const auto& notice : notices) {
            try {
                // Each notice has its own try, so a handler that throws on one still gets the
                // next.
                handler(notice);
            } catch (const std::exception& ex) {
                log::ibkr().error("Connection notice handler failed: {}", ex.what());
            }
        }
    }
}

}  // namespace varnholt::ibkr

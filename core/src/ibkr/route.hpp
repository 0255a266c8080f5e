#pragma once
// One open TWS request as the router keeps it: what was asked, the queue its items
// go to, and the items staged in the run of frames being dispatched. Every member is
// guarded by the router's lock.
#include "varnholt/async/queue.hpp"
#include "varnholt/ibkr/contract.hpp"
#include "varnholt/ibkr/items.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/log.hpp"
#include "varnholt/overloaded.hpp"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace varnholt::ibkr {

// A queue past this length means its consumer is falling behind; warned once per doubling.
inline constexpr std::size_t backlog_warning = 100'000;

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

struct ContractDetailsRequest : Stream<ContractDataEvent> {
    int32_t server_version = 0;  // the request's layout depends on it
};

using Request = std::variant<DepthRequest, TickByTickRequest, MarketDataRequest, ContractDetailsRequest>;

struct Route {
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

// The open requests by request id.
using Routes = std::unordered_map<int32_t, std::shared_ptr<Route>>;

// The route's request as a frame for TWS.
inline std::string request_frame(const Route& r) {
    return std::visit(
        Overloaded{
            [&](const DepthRequest& q) {
                return msg::encode_req_mkt_depth(r.req_id, r.contract, q.rows, q.smart_depth);
            },
            [&](const TickByTickRequest& q) {
                return msg::encode_req_tick_by_tick(r.req_id, r.contract, q.tick_type, q.number_of_ticks,
                                                    q.ignore_size);
            },
            [&](const MarketDataRequest& q) {
                return msg::encode_req_mkt_data(r.req_id, r.contract, q.generic_ticks, q.snapshot,
                                                q.regulatory_snapshot);
            },
            [&](const ContractDetailsRequest& q) {
                return msg::encode_req_contract_data(r.req_id, r.contract, q.server_version);
            },
        },
        r.request);
}

// Its cancel; empty when TWS has none for that kind of request.
inline std::string cancel_frame(const Route& r) {
    return std::visit(Overloaded{
                          [&](const DepthRequest& q) { return msg::encode_cancel_mkt_depth(r.req_id, q.smart_depth); },
                          [&](const TickByTickRequest&) { return msg::encode_cancel_tick_by_tick(r.req_id); },
                          [&](const MarketDataRequest&) { return msg::encode_cancel_mkt_data(r.req_id); },
                          [](const ContractDetailsRequest&) { return std::string(); },
                      },
                      r.request);
}

}  // namespace varnholt::ibkr

#pragma once
// Routes TWS's messages by request id to the open streams. No I/O: the connection's
// reader hands it one frame payload at a time (read through the table of inbound.hpp)
// and it sends requests and cancels through a callback, so tests, the fuzzer and the
// benchmark drive it with plain bytes. What TWS lost with 1101 is asked again by its
// Resubscriber.
//
// Thread-safe: dispatch() runs on the connection's reader, open_* and the
// subscriptions' cancels on any thread. One mutex guards the route table, taken
// once per run of frames; outgoing frames are handed to `send` while it is held
// so a cancel can never overtake the request it cancels.
#include "varnholt/ibkr/contract.hpp"
#include "varnholt/ibkr/items.hpp"
#include "varnholt/ibkr/resubscriber.hpp"
#include "varnholt/ibkr/subscription.hpp"
#include "varnholt/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnholt::ibkr {

// Connection-level TWS message (request id -1): the 2100..2199 farm-status
// notices TWS sends on every connect are INFO, everything else (1100..1102
// connectivity among them) WARN.
void log_connection_notice(int32_t code, const std::string& message);

namespace msg {
struct ErrMsg;
struct Inbound;
struct InboundKind;
}  // namespace msg

struct Route;  // one open request (route.hpp, beside router.cpp)

class Router : public std::enable_shared_from_this<Router> {
public:
    using SendFn = std::function<void(std::string frame)>;
    using NoticeFn = std::function<void(const Notice&)>;

    // `send` queues one complete frame for the writer; it must not block.
    Router(boost::asio::any_io_executor ex, SendFn send);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void set_server_version(int32_t version);
    void set_next_request_id(int32_t id);
    // Extra handler for connection-level messages (request id -1); they are logged anyway.
    void set_notice_handler(NoticeFn handler);

    // The clock and the delayed call behind the spacing of tick-by-tick re-requests.
    using Pacing = Resubscriber::Pacing;
    void set_pacing(Pacing pacing);

    // Register the stream, then send the request.
    Result<Subscription<DepthItem>> open_depth(const Contract& c, int32_t rows, bool smart_depth);
    Result<Subscription<TradeItem>> open_tick_by_tick(const Contract& c, std::string tick_type, int32_t number_of_ticks,
                                                      bool ignore_size);
    Result<Subscription<MarketDataItem>> open_market_data(const Contract& c, std::string generic_ticks, bool snapshot,
                                                          bool regulatory_snapshot);
    Result<Subscription<ContractDataEvent>> open_contract_details(const Contract& c);

    // One frame payload. Never throws; malformed messages become ErrorItems for
    // their request or a WARN and are skipped.
    void dispatch(std::string_view payload) noexcept;

    // The frames of one socket read, in order, under one lock: each stream's items
    // reach its queue together at the end (one lock and at most one wake-up of its
    // consumer per run, not per row), and connection notices go to the handler
    // after that, outside the lock.
    void dispatch_all(std::span<const std::string_view> payloads) noexcept;

    // The connection ended: every stream ends after its queued items, nothing more is sent.
    void close(const std::string& reason);
    // Like close(), but first hands `send` the cancel of every open request, so TWS
    // frees them (309 counts them until then) before the socket goes.
    void cancel_all(const std::string& reason);
    [[nodiscard]] bool closed() const;

    [[nodiscard]] std::size_t open_routes() const;

private:
    // Registers a route for `request` (one of the request kinds of route.hpp) and sends it.
    template <class Request>
    Result<Subscription<typename Request::Item>> open(const Contract& c, Request request);
    void cancel(const std::shared_ptr<Route>& route);
    void end_all(const std::string& reason);
    // `message` is the run's room for each decoded message in turn.
    void dispatch_one(std::string_view payload, msg::Inbound& message, std::vector<Notice>& notices);
    void on_error(const msg::ErrMsg& e, std::vector<Notice>& notices);
    std::shared_ptr<Route> contract_details_route(const msg::InboundKind& kind, std::optional<int32_t> req_id,
                                                  const std::string& decode_error);
    template <class Item>
    void push(const std::shared_ptr<Route>& route, Item&& item);
    void flush_touched();
    void end_route(const std::shared_ptr<Route>& route);
    template <class Value>
    void deliver(const msg::InboundKind& kind, std::optional<int32_t> req_id, const std::string& decode_error,
                 Value&& value);

    boost::asio::any_io_executor ex_;
    SendFn send_;
    NoticeFn notice_handler_;
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, std::shared_ptr<Route>> routes_;
    int32_t next_id_ = 1;
    std::atomic<int32_t> server_version_{0};
    bool closed_ = false;
    std::string close_reason_;
    Resubscriber resubscriber_;                    // mutex_
    std::vector<std::shared_ptr<Route>> touched_;  // routes with staged items in this run; mutex_
    std::shared_ptr<Route> cached_route_;          // the last route a row went to in this run; mutex_
};

}  // namespace varnholt::ibkr

#pragma once
// The TWS API client: one TCP connection to TWS / IB Gateway, a reader coroutine
// that frames, decodes and routes every message by request id, and a writer that
// keeps one write in flight. Used through std::shared_ptr<Client> by several tasks
// at once; the connection closes (as by close()) when the last shared_ptr goes.
// Its socket is close-on-exec from creation and uses TCP keep-alive.
#include "varnholt/ibkr/contract.hpp"
#include "varnholt/ibkr/items.hpp"
#include "varnholt/ibkr/subscription.hpp"
#include "varnholt/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt::ibkr {

// Sees every frame of a connection as it passes (a recorder). Called on the
// connection's strand; it must not block or take long.
class FrameTap {
public:
    virtual ~FrameTap() = default;
    // The handshake is done: the address asked for and the negotiated server version.
    virtual void connected(std::string_view address, int32_t server_version) noexcept = 0;
    // The frames of one read, payloads as received (without their length), in order.
    virtual void received(std::span<const std::string_view> payloads) noexcept = 0;
    // One frame's payload as written (without its length).
    virtual void sent(std::string_view payload) noexcept = 0;
};

struct ConnectOptions {
    // Bounds TCP connect and handshake together (name resolution comes before it).
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(20)};
    // Called (on the connection's reader) for each connection-level message
    // (request id -1); they are logged as WARN either way.
    std::function<void(const Notice&)> on_connection_notice;
    // Nothing received for this long: ask TWS for its time (REQ_CURRENT_TIME), whose
    // answer shows the connection alive; repeated at this interval while nothing comes.
    std::chrono::milliseconds idle_probe_after{std::chrono::seconds(5)};
    // No frame at all for this long: the connection is lost (a host that vanished
    // without closing the socket) and is closed with "no data from TWS for 15 s".
    std::chrono::milliseconds no_data_timeout{std::chrono::seconds(15)};
    // close(): how long the cancels may take to go out and TWS to close its side
    // before the socket is closed regardless.
    std::chrono::milliseconds close_timeout{std::chrono::seconds(2)};
    // While TWS's frames arrive in short reads close together, the reader waits
    // this long between reads so they gather (0: read again at once).
    std::chrono::microseconds read_gather{std::chrono::milliseconds(2)};
    // Every frame after the handshake, both ways, also goes to the tap (none: nothing).
    std::shared_ptr<FrameTap> tap;
};

class Client {
    struct Private {};

public:
    // `address` is "host:port" ("[::1]:7497" for an IPv6 literal).
    static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(boost::asio::any_io_executor ex,
                                                                           std::string address, int32_t client_id,
                                                                           ConnectOptions options = {});

    boost::asio::awaitable<Result<Subscription<DepthItem>>> req_market_depth(const Contract& contract, int32_t rows,
                                                                             bool smart_depth);
    boost::asio::awaitable<Result<Subscription<TradeItem>>> req_tick_by_tick(const Contract& contract,
                                                                             std::string tick_type,
                                                                             int32_t number_of_ticks,
                                                                             bool ignore_size);
    boost::asio::awaitable<Result<Subscription<MarketDataItem>>> req_market_data(const Contract& contract,
                                                                                 std::string generic_ticks,
                                                                                 bool snapshot,
                                                                                 bool regulatory_snapshot);
    // The complete list up to TWS's end-of-list message; a TWS error for the
    // request (other than a 2100..2199 notice) fails it with "[code] message".
    boost::asio::awaitable<Result<std::vector<ContractDetails>>> req_contract_details(const Contract& contract);

    [[nodiscard]] int32_t server_version() const noexcept;
    [[nodiscard]] std::vector<std::string> managed_accounts() const;
    // Why the connection ended ("closed by the client", "TWS closed the connection",
    // "no data from TWS for 15 s", ...); nullopt while it is open.
    [[nodiscard]] std::optional<std::string> disconnect_reason() const;
    // Any thread, returns at once. Every stream ends now; the cancel of every open
    // request goes to TWS after whatever was queued, then the socket closes (once TWS
    // closed its side, or after close_timeout), so TWS frees the client id and its
    // market-data lines at once.
    void close();
    // Completes once the socket is closed (after close() or a lost connection), so a
    // new connection with the same client id can follow at once.
    boost::asio::awaitable<void> wait_closed();

    struct Impl;
    Client(Private, std::shared_ptr<Impl> impl);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace varnholt::ibkr

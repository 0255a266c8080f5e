#pragma once
// The TWS API client: one TCP connection to TWS / IB Gateway, a reader coroutine
// that frames, decodes and routes every message by request id, and a writer that
// keeps one write in flight. Used through std::shared_ptr<Client> by several tasks
// at once; the connection closes when the last shared_ptr goes.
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
#include <string>
#include <vector>

namespace varnholt::ibkr {

struct ConnectOptions {
    // Bounds TCP connect and handshake together (name resolution comes before it).
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(20)};
    // Called (on the connection's reader) for each connection-level message
    // (request id -1); they are logged as WARN either way.
    std::function<void(const Notice&)> on_connection_notice;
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
    [[nodiscard]] std::string connection_time() const;
    [[nodiscard]] std::vector<std::string> managed_accounts() const;
    // Why the connection ended; nullopt while it is open.
    [[nodiscard]] std::optional<std::string> disconnect_reason() const;
    // Closes the connection now; every stream ends.
    void close();

    struct Impl;
    Client(Private, std::shared_ptr<Impl> impl);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace varnholt::ibkr

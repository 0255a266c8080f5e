#pragma once
// The broker link as the market session uses it: a connection with client-id
// fallback, the three subscriptions with their detached forwarding tasks and
// bounded channels, and the company lookup. Log target "varnholt::ibkr".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/book.hpp"
#include "varnholt/config.hpp"
#include "varnholt/ibkr/client.hpp"
#include "varnholt/ibkr/records.hpp"
#include "varnholt/result.hpp"

namespace varnholt::ibkr {

using SharedClient = std::shared_ptr<Client>;

inline constexpr std::size_t depth_channel_capacity = 1000;
inline constexpr std::size_t trade_channel_capacity = 1000;
inline constexpr std::size_t rtvolume_channel_capacity = 200;
// Items a forwarding task takes from its TWS stream and passes on at once.
inline constexpr std::size_t forward_run = 256;
inline constexpr int connect_attempts = 10;

// TWS has reset its depth data (error 317) or re-sent the request after
// connectivity came back (1101): the consumer empties its book before the rows
// that follow.
struct BookReset {
    friend bool operator==(BookReset, BookReset) = default;
};
using DepthMessage = std::variant<DepthUpdate, BookReset>;

// Tries client ids upward from args.client_id while the failure looks like an
// id in use; returns the client or the last failure unchanged.
boost::asio::awaitable<Result<SharedClient>> connect(const Args& args);

// Each returns the receiving end at once; the forwarding task runs detached and
// ends (closing the channel) when the stream ends or the receiver is gone.
boost::asio::awaitable<async::Receiver<DepthMessage>> subscribe_depth(SharedClient client, std::string symbol,
                                                                      std::int32_t rows);
boost::asio::awaitable<async::Receiver<TradeUpdate>> subscribe_trades(SharedClient client, std::string symbol);
boost::asio::awaitable<async::Receiver<RtVolumeUpdate>> subscribe_rtvolume(SharedClient client, std::string symbol);

boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(SharedClient client, std::string symbol);

// Conversions, exposed for tests.
DepthUpdate to_depth_update(const DepthRow& row);
DepthUpdate to_depth_update(DepthRowL2&& row);
TradeUpdate to_trade_update(const TradeTick& tick);
// Fields four and five of an RTVolume text; nullopt when the text does not carry them.
std::optional<RtVolumeUpdate> parse_rtvolume(std::string_view text);
// True when a connect failure text looks like TWS refusing an id in use.
bool is_id_in_use(std::string_view failure);

}  // namespace varnholt::ibkr

#pragma once
// The broker link as the market session uses it: a connection with client-id
// fallback, the three subscriptions with their detached forwarding tasks and
// bounded channels, and the company lookup. Log target "varnholt::ibkr".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "varnholt/async/channel.hpp"
#include "varnholt/book.hpp"
#include "varnholt/halt.hpp"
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
// A TWS that never answers a contract-details request must not hold up a session start.
inline constexpr std::chrono::milliseconds company_info_timeout{std::chrono::seconds(10)};
// TWS answers 316 (depth halted) while it cannot serve the book; re-subscribing this many
// times in a row without a row in between gives up, so a lasting halt is no request loop.
inline constexpr int depth_halt_resubscribes = 3;

// TWS has reset its depth data (error 317) or re-sent the request after
// connectivity came back (1101): the consumer empties its book before the rows
// that follow.
struct BookReset {
    friend bool operator==(BookReset, BookReset) = default;
};

// A stream of the session stopped delivering (a terminal TWS error; `available` false) or
// delivers again (`available` true). `message` is already in a trader's words, e.g.
// "No market-depth permission for ABAT (354)".
struct StreamState {
    bool available = false;
    std::int32_t code = 0;
    std::string message;
    friend bool operator==(const StreamState&, const StreamState&) = default;
};
using DepthMessage = std::variant<DepthUpdate, BookReset, StreamState>;

// Tick-by-tick marks a trading halt with a trade of price 0, size 0 and pastLimit set;
// the next 0/0 trade marks the resume. Neither is a trade.
struct TradingHalt {
    bool halted = false;
    friend bool operator==(TradingHalt, TradingHalt) = default;
};
using TradeMessage = std::variant<TradeUpdate, TradingHalt, StreamState>;

// Market data's halted tick (49), sent by TWS without being asked for in the
// generic tick list: the stock's halt and its kind, as TWS says it now.
// -1 (not available) is not passed on: it says nothing about trading.
struct HaltStatus {
    HaltKind kind = HaltKind::none;
    friend bool operator==(HaltStatus, HaltStatus) = default;
};
// The market-data line: RTVolume, halts and the stream's state, in TWS's order.
using VolumeMessage = std::variant<RtVolumeUpdate, HaltStatus, StreamState>;

// Where the link connects (TWS, IB Gateway or the simulated gateway) and the
// client id it asks for first.
struct LinkSettings {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t client_id = 0;
    friend bool operator==(const LinkSettings&, const LinkSettings&) = default;
};

// Tries client ids upward from settings.client_id while the failure looks like an
// id in use; returns the client or the last failure unchanged. `on_connection_notice`
// gets every connection-level TWS message (request id -1: 1100..1102, farm status) on
// the connection's reader thread; it must not block.
// `tap` sees every frame of the connection (a recorder).
boost::asio::awaitable<Result<SharedClient>> connect(const LinkSettings& settings,
                                                     std::function<void(const Notice&)> on_connection_notice = {},
                                                     std::shared_ptr<FrameTap> tap = {});

// Each returns the receiving end at once; the forwarding task runs detached and
// ends (closing the channel) when the stream ends or the receiver is gone. A
// terminal TWS error for the request ends it too, right after a
// StreamState{false, code, words}; advisories (see ends_stream) are only logged.
boost::asio::awaitable<async::Receiver<DepthMessage>> subscribe_depth(SharedClient client, std::string symbol,
                                                                      std::int32_t rows);
boost::asio::awaitable<async::Receiver<TradeMessage>> subscribe_trades(SharedClient client, std::string symbol);
boost::asio::awaitable<async::Receiver<VolumeMessage>> subscribe_rtvolume(SharedClient client, std::string symbol);

// nullopt (with a WARN) when TWS fails the lookup, finds nothing or has not answered
// within `timeout`; the request is dropped then, so a late answer is ignored.
boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(
    SharedClient client, std::string symbol, std::chrono::milliseconds timeout = company_info_timeout);

enum class StreamKind { depth, trades, volume };
// A trader's words for a TWS error on one of the session's streams, ending in " (code)".
std::string describe_stream_error(StreamKind stream, std::string_view symbol, std::int32_t code,
                                  std::string_view tws_message);
// "Market depth for ABAT available again" and the like.
std::string describe_stream_available(StreamKind stream, std::string_view symbol);

// Conversions, exposed for tests.
DepthUpdate to_depth_update(const DepthRow& row);
DepthUpdate to_depth_update(const DepthRowL2& row);
TradeUpdate to_trade_update(const TradeTick& tick);
// The halted tick's value: 0 none, 1 halted, 2 paused; nullopt for -1 (not
// available) and for any value TWS does not define.
std::optional<HaltKind> halt_kind_of(double tick_value) noexcept;
// Fields four and five of an RTVolume text; nullopt when the text does not carry them.
std::optional<RtVolumeUpdate> parse_rtvolume(std::string_view text);
// True when a connect failure text looks like TWS refusing an id in use.
bool is_id_in_use(std::string_view failure);

}  // namespace varnholt::ibkr

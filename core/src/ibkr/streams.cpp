/*
 * Subscribes to the trade and volume streams of a symbol and forwards them as messages through a
 * channel. A subscribe function makes the channel, starts a detached forwarding coroutine that
 * owns the sending end, and returns the receiver without waiting for TWS. The forwarder takes
 * items in batches, turns them into messages in their order and sends each batch whole. It stops
 * when the subscription ends, when an error ends the stream, or when the receiver is gone.
 */
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "stream_availability.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

namespace {

// The parameters are taken by value because the coroutine runs detached and outlives its caller;
// they live in its own frame until it ends.
boost::asio::awaitable<void> forward_trades(SharedClient client, Contract contract, std::string symbol,
                                            async::Sender<TradeMessage> out) {
    auto subscription = co_await client->req_tick_by_tick(contract, "AllLast", 0, false);
    // The caller already holds the receiver, so a refused subscription is not returned to it: it
    // is logged, and `out` is destroyed as the coroutine ends.
    if (!subscription) {
        log::ibkr().error("Failed to subscribe to trades for {}: {}", symbol, subscription.error());
        co_return;
    }
    log::ibkr().info("Trade tick subscription active for {}", symbol);
    std::vector<TradeItem> items;
    std::vector<TradeMessage> messages;
    // Keeps a view of `symbol`, so `symbol` must not be moved from or changed while the loop runs.
    StreamAvailability availability(StreamKind::trades, symbol);
    // Lives outside the loop because a halt and its resume may come in different batches.
    bool halted = false;
    bool ended = false;
    // GCC 12 evaluates a co_await inside && even when the left side is false: keep it alone.
    while (!ended) {
        if (!co_await subscription->next_some(items, forward_run)) break;
        messages.clear();
        for (const auto& item : items) {
            if (const auto* error = std::get_if<ErrorItem>(&item)) {
                log::ibkr().warn("Trade tick error for {}: {}", symbol, error->text());
                ended = availability.on_error(error->code, error->message, messages);
                // Leaves only the item loop. The message about the error is still sent below, then
                // `ended` stops the outer loop; later items of this batch are dropped.
                if (ended) break;
                continue;
            }
            const auto& tick = std::get<TradeTick>(item);
            // Comes before the 0/0 test, so a halt mark also counts as data, and the "available
            // again" message precedes the message for the tick itself.
            availability.on_data(messages);
            if (tick.price == 0 && tick.size == 0) {
                // Halt and resume marks, never trades: pastLimit halts, the next 0/0 resumes.
                if (!halted && tick.past_limit) {
                    halted = true;
                    log::ibkr().warn("Trading in {} halted", symbol);
                    messages.emplace_back(TradingHalt{true});
                } else if (halted) {
                    halted = false;
                    log::ibkr().warn("Trading in {} resumed", symbol);
                    messages.emplace_back(TradingHalt{false});
                }
                continue;
            }
            messages.emplace_back(to_trade_update(tick));
        }
        if (!co_await out.send_all(messages)) break;  // the receiver is gone
    }
    log::ibkr().warn("Trade tick stream ended for {}", symbol);
}

// Tick type under which the RTVolume text arrives, as a StringTick; the request itself uses the
// number 233.
constexpr std::int32_t rt_volume_tick = 48;

boost::asio::awaitable<void> forward_rtvolume(SharedClient client, Contract contract, std::string symbol,
                                              async::Sender<VolumeMessage> out) {
    // 233 asks for RTVolume; the halted tick (49) is one of TWS's default ticks and
    // needs no entry (an "mdoff" prefix would drop it).
    auto subscription = co_await client->req_market_data(contract, "233", false, false);
    if (!subscription) {
        log::ibkr().error("Failed to subscribe to RT Volume for {}: {}", symbol, subscription.error());
        co_return;
    }
    log::ibkr().info("RT Volume subscription active for {}", symbol);
    std::vector<MarketDataItem> items;
    std::vector<VolumeMessage> messages;
    StreamAvailability availability(StreamKind::volume, symbol);
    bool ended = false;
    while (!ended) {
        if (!co_await subscription->next_some(items, forward_run)) break;
        messages.clear();
        for (const auto& item : items) {
            // TWS errors for market data arrive as notices.
            if (const auto* notice = std::get_if<Notice>(&item)) {
                log::ibkr().warn("RT Volume notice for {}: [{}] {}", symbol, notice->code, notice->message);
                // A notice that is neither 10089 nor a terminal code adds no message and the
                // stream goes on, so harmless notices only reach the log.
                ended = availability.on_error(notice->code, notice->message, messages);
                if (ended) break;
                continue;
            }
            if (const auto* generic = std::get_if<GenericTick>(&item)) {
                if (generic->tick_type != halted_tick) continue;
                // Not taken as the stream delivering again: TWS may send it to a
                // line that has no data permission.
                if (const auto kind = halt_kind_of(generic->value)) {
                    messages.emplace_back(HaltStatus{*kind});
                } else if (generic->value != -1) {
                    // A value of -1 is skipped without a warning; other values that name no halt
                    // kind are logged and dropped.
                    log::ibkr().warn("Halted tick for {} with unknown value {} ignored", symbol, generic->value);
                }
                continue;
            }
            // Ordinary price and size ticks and malformed texts pass silently.
            const auto* tick = std::get_if<StringTick>(&item);
            if (tick == nullptr || tick->tick_type != rt_volume_tick) {
                continue;
            }
            // Availability is reported only once the text has parsed, so a malformed RTVolume text
            // does not announce the stream as working again.
            if (const auto update = parse_rtvolume(tick->value)) {
                availability.on_data(messages);
                messages.emplace_back(*update);
            }
        }
        if (!co_await out.send_all(messages)) break;  // the receiver is gone
    }
    log::ibkr().warn("RT Volume stream ended for {}", symbol);
}

}  // namespace

boost::asio::awaitable<async::Receiver<TradeMessage>> subscribe_trades(SharedClient client, std::string symbol) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Built while `symbol` still holds its text; the spawn below moves it away, so the contract
    // and the log line must come first.
    Contract contract = stock_contract(symbol);
    auto [tx, rx] = async::make_channel<TradeMessage>(executor, trade_channel_capacity);
    log::ibkr().info("Subscribing to tick-by-tick trades for {}", symbol);
    async::spawn_detached(executor, forward_trades(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    // The explicit move is needed: rx is a structured binding, which a return does not move by
    // itself.
    co_return std::move(rx);
}

boost::asio::awaitable<async::Receiver<VolumeMessage>> subscribe_rtvolume(SharedClient client, std::string symbol) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Contract contract = stock_contract(symbol);
    auto [tx, rx] = async::make_channel<VolumeMessage>(executor, rtvolume_channel_capacity);
    log::ibkr().info("Subscribing to RT Volume for {}", symbol);
    // The sender goes to the forwarder and the receiver to the caller, so each side can notice
    // when the other is gone.
    async::spawn_detached(executor,
                          forward_rtvolume(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    co_return std::move(rx);
}

}  // namespace varnholt::ibkr

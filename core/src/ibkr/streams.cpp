#include <boost/asio/this_coro.hpp>

#include "varnholt/async/task.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

namespace {

boost::asio::awaitable<void> forward_trades(SharedClient client, Contract contract, std::string symbol,
                                            async::Sender<TradeUpdate> out) {
    auto subscription = co_await client->req_tick_by_tick(contract, "AllLast", 0, false);
    if (!subscription) {
        log::ibkr().error("Failed to subscribe to trades for {}: {}", symbol, subscription.error());
        co_return;
    }
    log::ibkr().info("Trade tick subscription active for {}", symbol);
    std::vector<TradeItem> items;
    std::vector<TradeUpdate> trades;
    while (co_await subscription->next_some(items, forward_run)) {
        trades.clear();
        for (const auto& item : items) {
            if (const auto* error = std::get_if<ErrorItem>(&item)) {
                log::ibkr().warn("Trade tick error for {}: {}", symbol, error->text());
                continue;
            }
            trades.push_back(to_trade_update(std::get<TradeTick>(item)));
        }
        if (!co_await out.send_all(trades)) {
            log::ibkr().debug("Trade receiver dropped for {}", symbol);
            break;
        }
    }
    log::ibkr().warn("Trade tick stream ended for {}", symbol);
}

constexpr std::int32_t rt_volume_tick = 48;

boost::asio::awaitable<void> forward_rtvolume(SharedClient client, Contract contract, std::string symbol,
                                              async::Sender<RtVolumeUpdate> out) {
    auto subscription = co_await client->req_market_data(contract, "233", false, false);
    if (!subscription) {
        log::ibkr().error("Failed to subscribe to RT Volume for {}: {}", symbol, subscription.error());
        co_return;
    }
    log::ibkr().info("RT Volume subscription active for {}", symbol);
    std::vector<MarketDataItem> items;
    std::vector<RtVolumeUpdate> updates;
    while (co_await subscription->next_some(items, forward_run)) {
        updates.clear();
        for (const auto& item : items) {
            // Ordinary price and size ticks, notices and malformed texts pass silently.
            const auto* tick = std::get_if<StringTick>(&item);
            if (tick == nullptr || tick->tick_type != rt_volume_tick) {
                continue;
            }
            if (const auto update = parse_rtvolume(tick->value)) {
                updates.push_back(*update);
            }
        }
        if (!co_await out.send_all(updates)) {
            log::ibkr().debug("RtVolume receiver dropped for {}", symbol);
            break;
        }
    }
    log::ibkr().warn("RT Volume stream ended for {}", symbol);
}

}  // namespace

boost::asio::awaitable<async::Receiver<TradeUpdate>> subscribe_trades(SharedClient client, std::string symbol) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Contract contract = stock_contract(symbol);
    auto [tx, rx] = async::make_channel<TradeUpdate>(executor, trade_channel_capacity);
    log::ibkr().info("Subscribing to tick-by-tick trades for {}", symbol);
    async::spawn_detached(executor, forward_trades(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    co_return std::move(rx);
}

boost::asio::awaitable<async::Receiver<RtVolumeUpdate>> subscribe_rtvolume(SharedClient client, std::string symbol) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Contract contract = stock_contract(symbol);
    auto [tx, rx] = async::make_channel<RtVolumeUpdate>(executor, rtvolume_channel_capacity);
    log::ibkr().info("Subscribing to RT Volume for {}", symbol);
    async::spawn_detached(executor,
                          forward_rtvolume(std::move(client), std::move(contract), std::move(symbol), std::move(tx)));
    co_return std::move(rx);
}

}  // namespace varnholt::ibkr

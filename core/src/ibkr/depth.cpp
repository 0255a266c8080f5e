#include <boost/asio/this_coro.hpp>

#include "varnholt/async/task.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Requesting, streaming, ended. Locals go before parameters, so the
// subscription (and with it the cancel at TWS) is dropped before the client
// reference and the sending end.
boost::asio::awaitable<void> forward_depth(SharedClient client, Contract contract, std::string symbol,
                                           std::int32_t rows, async::Sender<DepthMessage> out) {
    auto subscription = co_await client->req_market_depth(contract, rows, true);
    if (!subscription) {
        log::ibkr().error("Failed to subscribe to market depth for {}: {}", symbol, subscription.error());
        co_return;
    }
    log::ibkr().info("Market depth subscription active for {}", symbol);
    std::vector<DepthItem> items;
    std::vector<DepthMessage> messages;
    while (co_await subscription->next_some(items, forward_run)) {
        messages.clear();
        for (auto& item : items) {
            std::visit(Overloaded{
                           [&](DepthRow& row) { messages.emplace_back(to_depth_update(row)); },
                           [&](DepthRowL2& row) { messages.emplace_back(to_depth_update(std::move(row))); },
                           [&](Notice& notice) { log::ibkr().warn("Depth notice for {}: {}", symbol, notice.message); },
                           [&](ErrorItem& error) { log::ibkr().warn("Depth error for {}: {}", symbol, error.text()); },
                           [&](DepthReset&) { messages.emplace_back(BookReset{}); },
                       },
                       item);
        }
        if (!co_await out.send_all(messages)) {
            log::ibkr().debug("Depth receiver dropped for {}", symbol);
            break;
        }
    }
    log::ibkr().warn("Market depth stream ended for {}", symbol);
}

}  // namespace

boost::asio::awaitable<async::Receiver<DepthMessage>> subscribe_depth(SharedClient client, std::string symbol,
                                                                      std::int32_t rows) {
    const auto executor = co_await boost::asio::this_coro::executor;
    Contract contract = stock_contract(symbol);
    auto [tx, rx] = async::make_channel<DepthMessage>(executor, depth_channel_capacity);
    log::ibkr().info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
    async::spawn_detached(executor,
                          forward_depth(std::move(client), std::move(contract), std::move(symbol), rows, std::move(tx)));
    co_return std::move(rx);
}

}  // namespace varnholt::ibkr

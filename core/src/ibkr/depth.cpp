/*
 * Streams market depth for one symbol into a channel. subscribe_depth creates the channel, starts
 * forward_depth as a detached coroutine and returns the receiving end at once, so a failed
 * subscription shows up as a stream that ends, not as an error to the caller. forward_depth turns
 * each batch of items into messages and sends them together. When TWS halts the request with a 316
 * it subscribes again, up to a limit; other endings close the stream.
 */
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "stream_availability.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"
#include "varnholt/overloaded.hpp"

namespace varnholt::ibkr {

namespace {

// Requesting, streaming, ended; after a 316 the same again under a new request.
// Locals go before parameters, so the subscription (and with it the cancel at
// TWS) is dropped before the client reference and the sending end.
boost::asio::awaitable<void> forward_depth(SharedClient client, Contract contract, std::string symbol,
                                           std::int32_t rows, async::Sender<DepthMessage> out) {
    // Counts 316 halts with no depth row between them. A row sets it back to 0, so the limit
    // applies to fruitless requests in succession, not to the lifetime of the stream.
    int halts_in_a_row = 0;
    bool resubscribing = false;
    StreamAvailability availability(StreamKind::depth, symbol);
    for (;;) {
        auto subscription = co_await client->req_market_depth(contract, rows, true);
        if (!subscription) {
            log::ibkr().error("Failed to subscribe to market depth for {}: {}", symbol, subscription.error());
            co_return;
        }
        log::ibkr().info("Market depth subscription active for {}", symbol);
        if (resubscribing) {
            // Sent only after a renewed request was accepted, to take back the unavailable message
            // that went out with the halt.
            std::vector<DepthMessage> again{availability.available()};
            if (!co_await out.send_all(again)) break;
            resubscribing = false;
        }
        std::vector<DepthItem> items;
        std::vector<DepthMessage> messages;
        bool halted = false;
        bool ended = false;
        // GCC 12 evaluates a co_await inside && even when the left side is false: keep it alone.
        while (!halted && !ended) {
            // False means the subscription has no more items. `halted` is still false then, so the
            // check after the loop ends the stream instead of requesting again.
            if (!co_await subscription->next_some(items, forward_run)) break;
            messages.clear();
            // Runs before the row is appended, so that anything on_data adds to the batch comes
            // ahead of that row.
            const auto row_arrives = [&] {
                halts_in_a_row = 0;
                availability.on_data(messages);
            };
            for (auto& item : items) {
                std::visit(Overloaded{
                               [&](DepthRow& row) {
                                   row_arrives();
                                   messages.emplace_back(to_depth_update(row));
                               },
                               [&](DepthRowL2& row) {
                                   row_arrives();
                                   messages.emplace_back(to_depth_update(row));
                               },
                               [&](Notice& notice) {
                                   log::ibkr().warn("Depth notice for {}: {}", symbol, notice.message);
                               },
                               [&](ErrorItem& error) {
                                   log::ibkr().warn("Depth error for {}: {}", symbol, error.text());
                                   if (error.code == 316) {
                                       // The request is dead at TWS: what the book shows is stale.
                                       messages.emplace_back(BookReset{});
                                       messages.emplace_back(availability.unavailable(error.code, error.message));
                                       halted = true;
                                   } else {
                                       // on_error decides whether this error ends the stream, and
                                       // it is handed the batch for whatever the receiver should
                                       // be told.
                                       ended = availability.on_error(error.code, error.message, messages);
                                   }
                               },
                               [&](DepthReset&) { messages.emplace_back(BookReset{}); },
                           },
                           item);
                if (halted || ended) break;  // what follows belongs to a request TWS has ended
            }
            // Also reached after a halt or a final error, so the book reset and the status go out
            // before a new request is made. With the receiver gone, `halted` is cleared, or the
            // outer loop would subscribe again for nobody.
            if (!co_await out.send_all(messages)) {  // the receiver is gone
                ended = true;
                halted = false;
            }
        }
        if (!halted) break;
        // The first request is not counted: were the limit 3, three new requests would be made and
        // the fourth 316 without a row between would end the stream.
        if (++halts_in_a_row > depth_halt_resubscribes) {
            log::ibkr().warn("Market depth for {} still halted after {} new requests; giving up", symbol,
                             depth_halt_resubscribes);
            break;
        }
        log::ibkr().warn("Market depth for {} halted by TWS (316); requesting it again", symbol);
        resubscribing = true;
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
    // forward_depth takes its arguments by value because it outlives this call. `symbol` is moved
    // away here, so the contract and the log line above have to come first.
    async::spawn_detached(executor,
                          forward_depth(std::move(client), std::move(contract), std::move(symbol), rows, std::move(tx)));
    // `rx` is a structured binding, which co_return does not move from by itself.
    co_return std::move(rx);
}

}  // namespace varnholt::ibkr

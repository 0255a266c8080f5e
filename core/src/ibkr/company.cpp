#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

namespace {

// Sleeps for `timeout`; the lookup racing it cancels it when the answer comes first.
boost::asio::awaitable<void> deadline(std::chrono::milliseconds timeout) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(SharedClient client, std::string symbol,
                                                                      std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The losing side is cancelled: a lookup cut off by the deadline drops its
    // request (and with it the route), so a late answer finds nothing to land in.
    auto raced = co_await (client->req_contract_details(stock_contract(symbol)) || deadline(timeout));
    if (raced.index() == 1) {
        log::ibkr().warn("Contract details for {} timed out after {} s", symbol,
                         std::chrono::duration<double>(timeout).count());
        co_return std::nullopt;
    }
    auto& details = std::get<0>(raced);
    if (!details) {
        log::ibkr().warn("Failed to fetch contract details for {}: {}", symbol, details.error());
        co_return std::nullopt;
    }
    if (details->empty()) {
        log::ibkr().warn("No contract details found for {}", symbol);
        co_return std::nullopt;
    }
    // An ambiguous symbol gives several entries; the first one names the company.
    auto& first = details->front();
    log::ibkr().info("{}: {} | {} / {}", symbol, first.long_name, first.industry, first.category);
    co_return CompanyInfo{std::move(first.long_name), std::move(first.industry), std::move(first.category)};
}

}  // namespace varnholt::ibkr

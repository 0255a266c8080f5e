#include "varnholt/ibkr/link.hpp"
#include "varnholt/log.hpp"

namespace varnholt::ibkr {

boost::asio::awaitable<std::optional<CompanyInfo>> fetch_company_info(SharedClient client, std::string symbol) {
    auto details = co_await client->req_contract_details(stock_contract(symbol));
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

// Arbitrary bytes from "TWS" after a completed handshake: framer, decoders and
// router with one open stream of every kind. The first byte picks the server
// version (one on each side of every layout change) and how the bytes are cut into reads.
#include "varnholt/ibkr/router.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/log.hpp"

#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

using namespace varnholt::ibkr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    varnholt::log::ibkr().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    static boost::asio::io_context io;
    std::size_t sent = 0;
    auto router = std::make_shared<Router>(io.get_executor(), [&sent](std::string) { ++sent; });
    static constexpr int32_t versions[] = {164, 165, 166, 178, 179, 182, 186, 193, 194, 200};
    router->set_server_version(versions[mode % std::size(versions)]);
    router->set_next_request_id(1);
    auto depth = router->open_depth(stock_contract("AAPL"), 20, true);       // id 1
    auto trades = router->open_tick_by_tick(stock_contract("AAPL"), "AllLast", 0, false);  // id 2
    auto md = router->open_market_data(stock_contract("AAPL"), "233", false, false);       // id 3
    auto details = router->open_contract_details(stock_contract("AAPL"));                  // id 4

    const std::size_t chunk = 1 + (mode / std::size(versions)) % 64;
    wire::Framer framer;
    bool bad = false;
    for (std::size_t off = 0; off < bytes.size() && !bad; off += chunk) {
        framer.feed(bytes.substr(off, chunk));
        for (;;) {
            auto f = framer.next();
            if (f.status == wire::ParseStatus::need_more) break;
            if (f.status == wire::ParseStatus::bad) {
                bad = true;
                break;
            }
            router->dispatch(f.payload);
        }
    }
    router->close("end of input");
    bool ended = false;
    while (depth->try_next(ended)) {
    }
    while (trades->try_next(ended)) {
    }
    while (md->try_next(ended)) {
    }
    while (details->try_next(ended)) {
    }
    return 0;
}

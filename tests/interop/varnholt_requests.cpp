// The interop test's other client: makes the same four requests as the @stoqey/ib
// side through our client, reads a few items of each, then drops the
// subscriptions (so the gateway records our cancels too) and exits. With a
// recording file it records its connection as the program does, and reads more
// rows, so the other client can decode the recorded frames.
// Usage: ibkr_interop_client HOST:PORT CLIENT_ID SYMBOL [RECORDING]
#include "varnholt/ibkr/client.hpp"
#include "varnholt/record/recorder.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace asio = boost::asio;
using namespace varnholt::ibkr;

namespace {

// The connection's frames into a recording, as the program's session recording does.
class RecordingTap final : public FrameTap {
public:
    explicit RecordingTap(varnholt::record::Recorder& recorder) : recorder_(recorder) {}
    void connected(std::string_view address, int32_t server_version) noexcept override {
        recorder_.connected(address, server_version);
    }
    void received(std::span<const std::string_view> payloads) noexcept override {
        for (auto p : payloads) recorder_.tws_received(p);
    }
    void sent(std::string_view payload) noexcept override { recorder_.tws_sent(payload); }

private:
    varnholt::record::Recorder& recorder_;
};

template <class Item>
asio::awaitable<std::size_t> read_some(Subscription<Item>& s, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (!co_await s.next()) break;
        ++got;
    }
    co_return got;
}

asio::awaitable<int> run(std::string address, int32_t client_id, std::string symbol,
                         varnholt::record::Recorder* recorder) {
    auto ex = co_await asio::this_coro::executor;
    ConnectOptions options;
    if (recorder) options.tap = std::make_shared<RecordingTap>(*recorder);
    auto client = co_await Client::connect(ex, address, client_id, std::move(options));
    if (!client) {
        std::fprintf(stderr, "connect failed: %s\n", client.error().c_str());
        co_return 1;
    }
    auto c = stock_contract(symbol);
    auto details = co_await (*client)->req_contract_details(c);
    if (!details || details->empty()) {
        std::fprintf(stderr, "contract details failed\n");
        co_return 1;
    }
    std::printf("long_name=%s\n", details->front().long_name.c_str());
    {
        auto depth = co_await (*client)->req_market_depth(c, 10, true);
        auto trades = co_await (*client)->req_tick_by_tick(c, "AllLast", 0, false);
        auto md = co_await (*client)->req_market_data(c, "233", false, false);
        if (!depth || !trades || !md) co_return 1;
        const std::size_t more = recorder ? 10 : 1;
        std::printf("depth=%zu trades=%zu market_data=%zu\n", co_await read_some(*depth, 20 * more),
                    co_await read_some(*trades, 2 * more), co_await read_some(*md, 10));
    }
    // Let the writer put the cancels on the wire before the connection goes.
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT CLIENT_ID SYMBOL [RECORDING]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<varnholt::record::Recorder> recorder;
    if (argc == 5) {
        varnholt::record::Header header;
        header.program_version = std::string(varnholt::record::program_version());
        header.symbol = argv[3];
        header.tws_host = argv[1];
        header.start_time_ns = varnholt::record::Stamp::now().wall_ns;
        auto started = varnholt::record::Recorder::start(argv[4], header);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        recorder = std::move(*started);
    }
    asio::io_context io;
    int rc = 1;
    asio::co_spawn(io, run(argv[1], std::stoi(argv[2]), argv[3], recorder.get()), [&](std::exception_ptr e, int r) {
        rc = e ? 1 : r;
        io.stop();
    });
    io.run_for(std::chrono::seconds(30));
    if (recorder) recorder->close("the client is done");
    return rc;
}

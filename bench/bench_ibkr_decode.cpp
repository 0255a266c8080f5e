// Decode throughput of the TWS client: a recorded stream of MARKET_DEPTH_L2 frames,
// held in memory, goes through the framer, the decoder and the router into a
// depth subscription (runs of frames per 64 KB read, runs of items taken out), on
// one core. The same bytes are written to a file so bench/ibkr_peer_decode.js can
// run @stoqey/ib's decoder on them; the ratio is printed.
#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/router.hpp"
#include "varnholt/ibkr/wire.hpp"
#include "varnholt/log.hpp"
#include "varnholt/sim/market.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace varnholt;

constexpr std::size_t frame_count = 1'000'000;
constexpr std::size_t read_size = 64 * 1024;  // what one socket read typically hands over
constexpr int32_t request_id = 1;

const std::string& recorded_stream() {
    static const std::string bytes = [] {
        std::string out;
        out.reserve(frame_count * 48);
        sim::Market market(42);
        for (std::size_t i = 0; i < frame_count; ++i) {
            auto c = market.step("AAPL");
            out += sim::server::market_depth_l2(
                request_id, ibkr::DepthRowL2{c.position, c.row.venue, c.operation, c.side, c.row.price, c.row.size, true});
        }
        return out;
    }();
    return bytes;
}

void BM_DecodeMarketDepthL2(benchmark::State& state) {
    const std::string& bytes = recorded_stream();
    boost::asio::io_context io;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto router = std::make_shared<ibkr::Router>(io.get_executor(), [](std::string) {});
        router->set_server_version(200);
        router->set_next_request_id(request_id);
        auto sub = router->open_depth(ibkr::stock_contract("AAPL"), 50, true);
        ibkr::wire::Framer framer;
        std::vector<std::string_view> frames;
        std::vector<ibkr::DepthItem> items;
        std::size_t got = 0;
        bool ended = false;
        for (std::size_t off = 0; off < bytes.size(); off += read_size) {
            // As the connection's reader does: the frames of one read go to the router as one run.
            framer.feed(std::string_view(bytes).substr(off, read_size));
            frames.clear();
            for (;;) {
                auto f = framer.next();
                if (f.status != ibkr::wire::ParseStatus::complete) break;
                frames.push_back(f.payload);
            }
            router->dispatch_all(frames);
            // The consumer takes runs, as the depth forwarder does between reads.
            do {
                sub->try_next_some(items, ibkr::forward_run, ended);
                for (auto& item : items) benchmark::DoNotOptimize(item);
                got += items.size();
            } while (!items.empty());
        }
        if (got != frame_count) state.SkipWithError("rows lost");
        rows += got;
    }
    state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
// CPU time, not wall time: the figure is per core, and this machine is shared.
BENCHMARK(BM_DecodeMarketDepthL2)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Collects the median rows/s for the ratio line.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name == "median") {
                auto it = r.counters.find("rows_per_second");
                if (it != r.counters.end()) median_rows_per_second = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median_rows_per_second = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Malformed-frame WARNs cannot occur here, but keep any log noise out of the timing.
    log::ibkr().set_level(spdlog::level::off);
    const char* file_env = std::getenv("VARNHOLT_BENCH_DEPTH_FILE");
    const std::string file = file_env ? file_env : "/tmp/varnholt_depth_l2.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(recorded_stream().data(), static_cast<std::streamsize>(recorded_stream().size()));
    }
    std::printf("recorded stream: %zu MARKET_DEPTH_L2 frames, %zu bytes, written to %s\n", frame_count,
                recorded_stream().size(), file.c_str());

    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("varnholt: %.2f M rows/s (median, one core)\n", reporter.median_rows_per_second / 1e6);

    // The peer: @stoqey/ib's decoder on the same bytes (needs node and tests/interop/node_modules).
    const std::string cmd = std::string("node ") + VARNHOLT_SOURCE_DIR + "/bench/ibkr_peer_decode.js " + file;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        double peer = 0;
        while (std::fgets(line, sizeof line, p)) {
            std::fputs(line, stdout);
            std::sscanf(line, "peer_rows_per_second=%lf", &peer);
        }
        pclose(p);
        if (peer > 0 && reporter.median_rows_per_second > 0) {
            std::printf("ratio varnholt / @stoqey/ib: %.1fx\n", reporter.median_rows_per_second / peer);
        } else {
            std::printf("peer figure unavailable (is node installed and scripts/setup run?)\n");
        }
    }
    return 0;
}

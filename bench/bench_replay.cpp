// Replay at speed 0 through the program's client layer: a recording of
// MARKET_DEPTH_L2 frames is read back (decompressed, records parsed), its
// received frames go to the router in runs as the connection's reader hands
// them over, and every row is converted and applied to the book, on one core.
#include "varnholt/book.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/ibkr/router.hpp"
#include "varnholt/log.hpp"
#include "varnholt/record/reader.hpp"
#include "varnholt/record/writer.hpp"
#include "varnholt/sim/market.hpp"
#include "varnholt/sim/server_messages.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <spdlog/logger.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>
#include "varnholt/overloaded.hpp"

namespace {

using namespace varnholt;

constexpr std::size_t frame_count = 1'000'000;
constexpr int32_t request_id = 1;

// The static runs the lambda on the first call only; later calls, including the one in main that
// deletes the file, just get the path.
const std::filesystem::path& recording() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / "varnholt_bench_replay.vrec";
        auto writer = record::RecordingWriter::create(p, true);
        if (!writer) throw std::runtime_error(writer.error());
        record::Header header;
        header.symbol = "AAPL";
        header.server_version = 200;
        (void)writer->write_header(header);
        // A seeded market, so the recorded rows do not vary between runs.
        sim::Market market(42);
        record::Stamp stamp{1'797'431'405'000'000'000, 0};
        for (std::size_t i = 0; i < frame_count; ++i) {
            auto c = market.step("AAPL");
            const std::string frame = sim::server::market_depth_l2(
                request_id, ibkr::DepthRowL2{c.position, c.row.venue, c.operation, c.side, c.row.price, c.row.size, true});
            stamp.wall_ns += 50'000;  // 20,000 rows a second
            stamp.mono_ns += 50'000;
            (void)writer->append(record::Kind::tws_received, stamp, std::string_view(frame).substr(4));
            // Closes a block after frame 0 and then every 20,000 frames, one second of stamps;
            // finish comes after the last 19,999.
            if (i % 20'000 == 0) (void)writer->end_block();
        }
        (void)writer->finish("done");
        std::printf("recording: %zu frames, %.1f MB\n", frame_count,
                    static_cast<double>(std::filesystem::file_size(p)) / 1e6);
        return p;
    }();
    return path;
}

void BM_ReplayIntoTheBook(benchmark::State& state) {
    // Fetched before the loop so that writing the recording is not timed.
    const auto& path = recording();
    boost::asio::io_context io;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto reader = record::RecordingReader::open(path);
        if (!reader) {
            state.SkipWithError(reader.error().c_str());
            return;
        }
        auto router = std::make_shared<ibkr::Router>(io.get_executor(), [](std::string) {});
        router->set_server_version(200);
        // The recorded frames carry request_id, so the router must hand out that same id to the
        // subscription opened next, or the rows would not reach it.
        router->set_next_request_id(request_id);
        auto sub = router->open_depth(ibkr::stock_contract("AAPL"), 50, true);
        L2Book book("AAPL");
        std::vector<std::string> bodies;  // a run's frames: the reader's views last one record
        std::vector<std::string_view> run;
        std::vector<ibkr::DepthItem> items;
        bool ended = false;
        std::size_t got = 0;
        // Sends one run through the router and drains the subscription into the book. The views in
        // run point into bodies, so bodies is cleared only after the dispatch.
        const auto flush = [&] {
            run.assign(bodies.begin(), bodies.end());
            router->dispatch_all(run);
            bodies.clear();
            do {
                sub->try_next_some(items, ibkr::forward_run, ended);
                for (auto& item : items) {
                    // An item can hold something other than a depth row; such items are passed
                    // over and not counted.
                    if (auto* row = std::get_if<ibkr::DepthRowL2>(&item)) {
                        book.apply(ibkr::to_depth_update(*row));
                        ++got;
                    }
                }
            } while (!items.empty());
        };
        record::Record r;
        while (reader->next(r) == record::ReadStatus::record) {
            if (r.kind != record::Kind::tws_received) continue;
            bodies.emplace_back(r.body);
            // A million frames make 3,906 full runs of 256 and leave 64, which the flush after the
            // loop delivers.
            if (bodies.size() == 256) flush();
        }
        flush();
        // Each recorded frame must come out as one row; a shortfall would make the rate
        // meaningless, so the benchmark reports an error instead.
        if (got != frame_count) state.SkipWithError("rows lost");
        benchmark::DoNotOptimize(book.update_count());
        rows += got;
    }
    // rows adds up over all iterations, and kIsRate divides it by the measured time.
    state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplayIntoTheBook)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // Turned off before the benchmarks run, so that log output does not enter the timing.
    log::ibkr().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(recording());
    return 0;
}

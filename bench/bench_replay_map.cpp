// varnholt-replay map on an hour of the busy open (bench/busy_open.hpp: 20,000
// MARKET_DEPTH_L2 rows and 1,000 trades a second): the recording is written once
// to the temporary folder (about 600 MB; VARNHOLT_BENCH_MAP_MINUTES makes it
// shorter), then drawn at the default size, one core: read, decode, book, trade
// classification, history and the picture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "busy_open.hpp"
#include "map_command.hpp"
#include "replay_tool.hpp"
#include "varnholt/ibkr/contract.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/record/writer.hpp"
#include "varnholt/sim/server_messages.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnholt;

// Both the stamping and the number of columns rest on this: 600 columns of 100 ms make a minute,
// which the loop below writes out as a literal 600.
constexpr std::int64_t column_ns = 100'000'000;
constexpr std::int32_t depth_request = 5;
constexpr std::int32_t trade_request = 7;

// Unset means 60. Text that is no number reads as 0 in atoi and is raised to 1, as are negative
// values, so a recording has at least one minute.
int minutes() {
    const char* text = std::getenv("VARNHOLT_BENCH_MAP_MINUTES");
    return text != nullptr ? std::max(1, std::atoi(text)) : 60;
}

// The frame's payload: the recorder keeps what came after the 4-byte length.
std::string_view payload(const std::string& frame) { return std::string_view(frame).substr(4); }

// Runs the generator on the first call and returns the same path afterwards. If generation throws,
// the static stays uninitialised and the next call tries again.
const fs::path& recording() {
    static const fs::path path = [] {
        // Records of a column spread over its 100 ms.
        constexpr std::int64_t step_ns =
            column_ns / (bench::BusyOpen::rows_per_column + bench::BusyOpen::trades_per_column +
                         2 * bench::BusyOpen::levels_per_side * bench::BusyOpen::venues_per_level + 1);
        // The length is part of the name, so each length has its own file. A file found under this
        // name is reused without looking inside: when the records written below change, the name
        // has to change too.
        const fs::path p =
            fs::temp_directory_path() / ("varnholt_bench_map_" + std::to_string(minutes()) + "min_v2.vrec");
        if (fs::exists(p)) return p;  // written by an earlier run
        // Written under another name and renamed only after finish(), so an interrupted run leaves
        // nothing that the exists() check would take for a whole recording.
        const fs::path partial = p.string() + ".partial";
        auto writer = record::RecordingWriter::create(partial, true);
        if (!writer) throw std::runtime_error(writer.error());
        record::Header header;
        header.symbol = "AAPL";
        (void)writer->write_header(header);
        record::Stamp stamp{1'797'431'400'000'000'000, 0};
        // Stamps the record, then moves both clocks on one step, so records within a column have
        // rising times. With 2,000 rows, 100 trades and a 300-row book, the step is 100,000,000 /
        // 2,401 = 41,649 ns; 2,400 records take 99,957,600 ns and stay inside their column.
        const auto put = [&](record::Kind kind, std::string_view body) {
            if (auto r = writer->append(kind, stamp, body); !r) throw std::runtime_error(r.error());
            stamp.wall_ns += step_ns;
            stamp.mono_ns += step_ns;
        };
        const ibkr::Contract contract = ibkr::stock_contract("AAPL");
        put(record::Kind::session, record::session_body_prefix(record::SessionEvent::started, 0) + "AAPL");
        put(record::Kind::session,
            record::session_body_prefix(record::SessionEvent::connected, 187) + "127.0.0.1:7497");
        // payload() only views the frame; the temporary string lives until the end of this
        // statement, so the view holds while put() runs.
        put(record::Kind::tws_sent, payload(ibkr::msg::encode_req_mkt_depth(depth_request, contract, 50, true)));
        put(record::Kind::tws_sent,
            payload(ibkr::msg::encode_req_tick_by_tick(trade_request, contract, "AllLast", 0, false)));
        bench::BusyOpen market;
        int operation = 0;  // insert for the first book, update after
        // Captures `operation` by reference: the change to 1 below applies to all later rows, also
        // when column() resends the whole book after the touch moves.
        const auto row = [&](const bench::BusyOpen::Row& r) {
            const std::string frame = sim::server::market_depth_l2(
                depth_request, ibkr::DepthRowL2{r.position, bench::BusyOpen::venue_names[r.venue], operation, r.side,
                                                r.price, static_cast<double>(r.size), true});
            put(record::Kind::tws_received, payload(frame));
        };
        market.whole_book(row);
        operation = 1;
        ibkr::TradeTick tick;
        tick.exchange = "NSDQ";
        const auto trade = [&](double price, std::int64_t size, double, double) {
            // Whole seconds, cut down from the stamp put() is about to use, so a trade's own time
            // agrees with its record's.
            tick.time = stamp.wall_ns / 1'000'000'000;
            tick.price = price;
            tick.size = static_cast<double>(size);
            put(record::Kind::tws_received, payload(sim::server::tick_by_tick_last(trade_request, tick)));
        };
        const std::int64_t columns = std::int64_t{minutes()} * 600;
        const record::Stamp start = stamp;
        for (std::int64_t c = 0; c < columns; ++c) {
            // Sets the clock from the column number instead of letting it run on: columns differ
            // in record count, and rounding in the step would otherwise add up.
            stamp = {start.wall_ns + c * column_ns, start.mono_ns + c * column_ns};
            market.column(row, trade);
            // A block a second, as the program's recorder writes them.
            if (c % 10 == 9) {
                if (auto r = writer->end_block(); !r) throw std::runtime_error(r.error());
            }
        }
        if (auto r = writer->finish("done", stamp); !r) throw std::runtime_error(r.error());
        fs::rename(partial, p);
        std::printf("recording: %d minutes, %.0f MB\n", minutes(), static_cast<double>(fs::file_size(p)) / 1e6);
        return p;
    }();
    return path;
}

void BM_MapOfTheBusyOpen(benchmark::State& state) {
    // Fetched before the timed loop, so writing the recording on a first run isn't measured.
    const fs::path& file = recording();
    const fs::path png = fs::temp_directory_path() / "varnholt_bench_map.png";
    for (auto _ : state) {
        // Without this a picture left by an earlier run could be the one measured for png_kB.
        fs::remove(png);
        std::ostringstream out, err;
        if (replay_tool::map(file, png, {}, out, err) != replay_tool::exit_ok) {
            state.SkipWithError(err.str().c_str());
            // Leaves before the counters: after a failed map there may be no picture, and
            // file_size() would throw.
            return;
        }
    }
    state.counters["minutes"] = minutes();
    state.counters["png_kB"] = static_cast<double>(fs::file_size(png)) / 1e3;
}
// One pass over the recording, reported as elapsed time, so waiting for the disk counts as well as
// computing.
BENCHMARK(BM_MapOfTheBusyOpen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

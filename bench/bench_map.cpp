// The map's history on the busy open: 20,000 depth rows and 1,000 trades a
// second on a book of 50 levels a side (three venues a level), a column every
// 100 ms. What one column costs to add, what 60 minutes of it hold in memory
// (the history's own accounting, and the process's anonymous memory around it),
// and what a query of the 60 minutes costs at the page's finest and coarsest zoom.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "busy_open.hpp"
#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"
#include "varnholt/map/history.hpp"

namespace {

using varnholt::DepthOperation;
using varnholt::DepthSide;
using varnholt::DepthUpdate;
using varnholt::L2Book;
namespace map = varnholt::map;
namespace flow = varnholt::flow;
namespace bench = varnholt::bench;

constexpr std::int64_t column_ns = 100'000'000;
constexpr int trades_per_column = bench::BusyOpen::trades_per_column;
constexpr int columns_per_hour = 36'000;
// 2026-12-16 14:30:00 UTC
constexpr std::int64_t start_ns = 1'797'431'400'000'000'000;

// The busy open's rows applied to a book, its trades classified and handed to the history.
class BusyBook {
public:
    void column(map::History& history) {
        market_.column([this](const bench::BusyOpen::Row& r) { apply(r); },
                       [&](double price, std::int64_t size, double bid, double ask) {
                           history.add_trade(price, size, classifier_.classify(price, bid, ask));
                       });
    }
    [[nodiscard]] const L2Book& book() const noexcept { return book_; }

    BusyBook() {
        market_.whole_book([this](const bench::BusyOpen::Row& r) { apply(r); });
    }

private:
    void apply(const bench::BusyOpen::Row& r) {
        book_.apply(DepthUpdate{bench::BusyOpen::venue_names[r.venue], r.price, r.size, r.position,
                                r.side == 1 ? DepthSide::Bid : DepthSide::Ask, DepthOperation::Update});
    }

    bench::BusyOpen market_;
    L2Book book_{"AAPL"};
    flow::TradeClassifier classifier_;
};

// Resident anonymous memory of this process (kB), from /proc/self/status.
long rss_anon_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
}

// One column of the busy book (and its 100 trades), in steady state: the
// iterations run past the 60 minutes, so trimming and merging into seconds are in it.
void BM_AddColumnBusyOpen(benchmark::State& state) {
    BusyBook market;
    // The rows between columns are not the history's cost: 64 books made up front.
    std::vector<L2Book> books;
    map::History scratch;
    for (int i = 0; i < 64; ++i) {
        market.column(scratch);
        books.push_back(market.book());
    }
    map::History history;
    std::int64_t t = start_ns;
    std::size_t i = 0;
    for (auto _ : state) {
        for (int k = 0; k < trades_per_column; ++k) {
            history.add_trade(187.50 + 0.01 * (k % 4), 100, k % 3 == 0 ? flow::Aggressor::buy : flow::Aggressor::sell);
        }
        t += column_ns;
        benchmark::DoNotOptimize(history.add_book(t, books[i++ & 63], {}));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["columns_held"] = static_cast<double>(history.columns());
}
BENCHMARK(BM_AddColumnBusyOpen)->Iterations(100'000);

// 60 minutes of the busy open, built once and shared by the queries below.
struct Hour {
    map::History history;
    long anon_kb = 0;  // growth of the process's anonymous memory while it was built
};

const Hour& busy_hour() {
    static const Hour hour = [] {
        Hour h;
        const long before = rss_anon_kb();
        BusyBook market;
        std::int64_t t = start_ns;
        for (int i = 0; i < columns_per_hour; ++i) {
            market.column(h.history);
            t += column_ns;
            h.history.add_book(t, market.book(), map::Marks{std::pair{180.0, 195.0}, false});
        }
        h.anon_kb = rss_anon_kb() - before;
        return h;
    }();
    return hour;
}

void BM_MemoryOf60MinutesBusyOpen(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(busy_hour().history.columns());
    }
    const Hour& h = busy_hour();
    state.counters["history_MB"] = static_cast<double>(h.history.bytes_held()) / 1e6;
    state.counters["process_anon_MB"] = static_cast<double>(h.anon_kb) / 1e3;
    state.counters["columns"] = static_cast<double>(h.history.columns());
}
BENCHMARK(BM_MemoryOf60MinutesBusyOpen)->Iterations(1);

// The whole hour as the page asks for it when scrolled back: 100 ms and 10 s a column.
void BM_Query60Minutes(benchmark::State& state) {
    const Hour& h = busy_hour();
    const std::int64_t resolution = state.range(0) * 1'000'000;
    const std::int64_t end = start_ns + columns_per_hour * column_ns;
    map::View view;
    std::size_t levels = 0;
    for (auto _ : state) {
        h.history.query(end - 3'600'000'000'000, end, resolution, view);
        levels = 0;
        for (const auto& c : view.columns()) levels += c.bids.size() + c.asks.size();
        benchmark::DoNotOptimize(levels);
    }
    state.counters["view_columns"] = static_cast<double>(view.columns().size());
    state.counters["view_levels"] = static_cast<double>(levels);
    state.counters["view_MB"] = static_cast<double>(view.bytes_held()) / 1e6;
}
BENCHMARK(BM_Query60Minutes)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The map's history on the busy open: 20,000 depth rows and 1,000 trades a
// second on a book of 50 levels a side (three venues a level), a column every
// 100 ms. What one column costs to add, what 60 minutes of it hold in memory
// (the history's own accounting, and the process's anonymous memory around it),
// and what a query of the 60 minutes costs at the page's finest and coarsest zoom.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

constexpr std::int64_t column_ns = 100'000'000;
constexpr int levels_per_side = 50;
constexpr int venues_per_level = 3;
constexpr int rows_per_column = 2'000;   // 20,000 a second
constexpr int trades_per_column = 100;   // 1,000 a second
constexpr int columns_per_hour = 36'000;
// 2026-12-16 14:30:00 UTC
constexpr std::int64_t start_ns = 1'797'431'400'000'000'000;

const char* const venue_names[venues_per_level] = {"NSDQ", "ARCA", "EDGX"};

// A random walk of the touch with sizes that change all the time: the mid moves
// a cent about three times a second, so a minute's columns cover a few dozen cents.
class BusyOpen {
public:
    BusyOpen() : book_("AAPL") {
        for (auto& side : sizes_) {
            for (auto& level : side) {
                for (auto& size : level) size = 100 * lots_(rng_);
            }
        }
        write_all();
    }

    // One column's worth of rows and trades; the trades go to the history.
    void step(map::History& history) {
        if (move_(rng_) < 3) {
            best_bid_cents_ += coin_(rng_) == 0 ? -1 : 1;
            write_all();
        }
        for (int i = 0; i < rows_per_column; ++i) {
            const int side = coin_(rng_);
            const int level = level_(rng_);
            const int venue = venue_(rng_);
            sizes_[side][level][venue] = 100 * lots_(rng_);
            write(side, level, venue);
        }
        const double bid = price(1, 0);
        const double ask = price(0, 0);
        for (int i = 0; i < trades_per_column; ++i) {
            const int k = move_(rng_);
            const double at = k < 4 ? ask : k < 8 ? bid : ask + 0.01;
            history.add_trade(at, 100 * lots_(rng_), classifier_.classify(at, bid, ask));
        }
    }

    [[nodiscard]] const L2Book& book() const noexcept { return book_; }

private:
    // Side 0 asks, 1 bids, as TWS numbers them.
    double price(int side, int level) const {
        const int cents = side == 1 ? best_bid_cents_ - level : best_bid_cents_ + 1 + level;
        return cents / 100.0;
    }
    void write(int side, int level, int venue) {
        book_.apply(DepthUpdate{venue_names[venue], price(side, level), sizes_[side][level][venue],
                                level * venues_per_level + venue, side == 1 ? DepthSide::Bid : DepthSide::Ask,
                                DepthOperation::Update});
    }
    void write_all() {
        for (int side = 0; side < 2; ++side) {
            for (int level = 0; level < levels_per_side; ++level) {
                for (int venue = 0; venue < venues_per_level; ++venue) write(side, level, venue);
            }
        }
    }

    std::mt19937 rng_{11};
    std::uniform_int_distribution<int> coin_{0, 1}, level_{0, levels_per_side - 1}, venue_{0, venues_per_level - 1},
        lots_{1, 50}, move_{0, 9};
    std::array<std::array<std::array<std::int64_t, venues_per_level>, levels_per_side>, 2> sizes_{};
    int best_bid_cents_ = 18'750;
    L2Book book_;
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
    BusyOpen market;
    // The rows between columns are not the history's cost: 64 books made up front.
    std::vector<L2Book> books;
    map::History scratch;
    for (int i = 0; i < 64; ++i) {
        market.step(scratch);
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
        BusyOpen market;
        std::int64_t t = start_ns;
        for (int i = 0; i < columns_per_hour; ++i) {
            market.step(h.history);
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

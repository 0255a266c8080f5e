// Book apply on a realistic row mix, aggregation of both sides, one metrics update.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "varnholt/book.hpp"
#include "varnholt/metrics.hpp"

namespace {

using varnholt::DepthOperation;
using varnholt::DepthSide;
using varnholt::DepthUpdate;

const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG", "MEMX", "BYXX", "EDGA"};

// Mostly updates with some inserts and deletes over 2 x 50 positions, as a
// smart-depth stream of a liquid stock looks.
std::vector<DepthUpdate> realistic_rows(std::size_t count) {
    // The fixed seed gives the same rows on each run with the same library, so timings from two
    // runs measure the same work.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> position(0, 49), venue(0, 7), kind(0, 99), size(1, 50);
    std::vector<DepthUpdate> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Even rows are bids and odd rows asks, so the sides get equal shares whatever the
        // generator yields.
        const auto side = (i & 1) ? DepthSide::Ask : DepthSide::Bid;
        const int pos = position(rng);
        const int k = kind(rng);
        // k runs from 0 to 99: 0-69 gives 70% updates, 70-84 gives 15% inserts and 85-99 gives 15%
        // deletes.
        const auto op = k < 70 ? DepthOperation::Update : k < 85 ? DepthOperation::Insert : DepthOperation::Delete;
        // Prices step a cent away from the touch per position: position 3 is 99.97 on the bid and
        // 100.04 on the ask, so the sides never cross.
        const double price = side == DepthSide::Bid ? 100.0 - 0.01 * pos : 100.01 + 0.01 * pos;
        rows.push_back(DepthUpdate{venues[venue(rng)], price, size(rng) * 100, pos, side, op});
    }
    return rows;
}

void BM_Apply(benchmark::State& state) {
    // Built before the timed loop, so random number generation stays out of the figure.
    const auto rows = realistic_rows(1 << 16);
    varnholt::L2Book book("AAPL");
    std::size_t i = 0;
    for (auto _ : state) {
        book.apply(rows[i]);
        // The mask wraps 65535 back to 0. It works only for a power of two and must match the row
        // count above.
        i = (i + 1) & ((1 << 16) - 1);
    }
    benchmark::DoNotOptimize(book.update_count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Apply);

// 2 x 100 rows folding into 50 levels a side (two venues per price).
varnholt::L2Book full_book() {
    varnholt::L2Book book("AAPL");
    for (int pos = 0; pos < 100; ++pos) {
        // Integer division pairs the positions: 0 and 1 share level 0, 98 and 99 share level 49.
        const int level = pos / 2;
        book.apply(DepthUpdate{venues[pos % 8], 100.0 - 0.01 * level, 100 + pos, pos, DepthSide::Bid,
                               DepthOperation::Insert});
        book.apply(DepthUpdate{venues[(pos + 3) % 8], 100.01 + 0.01 * level, 100 + pos, pos, DepthSide::Ask,
                               DepthOperation::Insert});
    }
    return book;
}

void BM_AggregateBothSides(benchmark::State& state) {
    const auto book = full_book();
    for (auto _ : state) {
        auto bids = varnholt::L2Book::aggregate(book.bids(), 50, true);
        auto asks = varnholt::L2Book::aggregate(book.asks(), 50, false);
        benchmark::DoNotOptimize(bids.data());
        benchmark::DoNotOptimize(asks.data());
    }
}
BENCHMARK(BM_AggregateBothSides);

void BM_MetricsUpdate(benchmark::State& state) {
    const auto book = full_book();
    const auto bids = varnholt::L2Book::aggregate(book.bids(), 50, true);
    const auto asks = varnholt::L2Book::aggregate(book.asks(), 50, false);
    varnholt::MetricsTracker tracker;
    double bid = 100.0;
    for (auto _ : state) {
        // The bid flips between 100.00 and 100.01, so each update sees a price different from the
        // last one.
        bid = bid == 100.0 ? 100.01 : 100.0;
        auto sample = tracker.update(bids, asks, bid);
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace

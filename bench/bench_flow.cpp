// Order flow: one trade classified and counted in the sliding window, and the
// flow of 50 + 50 levels at a ladder refresh (after a few rows changed), and
// again while the book stands still.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "varnholt/book.hpp"
#include "varnholt/flow.hpp"

namespace {

using namespace std::chrono_literals;
using varnholt::AggregatedLevel;
using varnholt::DepthOperation;
using varnholt::DepthSide;
using varnholt::DepthUpdate;
namespace flow = varnholt::flow;

const char* const venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEXG", "MEMX", "BYXX", "EDGA"};

struct Print {
    double price;
    std::int64_t size;
    double bid;
    double ask;
};

// A tape around a moving touch: most trades at the bid or the ask, some
// between them (tick rule), over a few prices.
std::vector<Print> tape(std::size_t count) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> kind(0, 9), move(-1, 1), lots(1, 5);
    std::vector<Print> out;
    out.reserve(count);
    double bid = 100.00;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 50 == 0) bid += 0.01 * move(rng);
        const double ask = bid + 0.02;
        const int k = kind(rng);
        const double price = k < 4 ? ask : k < 8 ? bid : bid + 0.01;
        out.push_back(Print{price, lots(rng) * 100, bid, ask});
    }
    return out;
}

// A trade a millisecond (1,000 trades a second, the busy open) through a 60 s
// window, expired at each 100 ms refresh as the session does.
void BM_ClassifyAndCountTrade(benchmark::State& state) {
    const auto prints = tape(1 << 16);
    flow::TradeFlow trades(60s);
    auto now = flow::Clock::time_point{};
    std::size_t i = 0;
    for (auto _ : state) {
        const Print& p = prints[i & ((1 << 16) - 1)];
        now += 1ms;
        benchmark::DoNotOptimize(trades.add(now, p.price, p.size, p.bid, p.ask));
        if (++i % 100 == 0) {
            trades.expire(now);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["window_entries"] = static_cast<double>(trades.entries());
}
BENCHMARK(BM_ClassifyAndCountTrade);

// 2 x 150 rows in 50 levels a side, three venues per level.
varnholt::L2Book full_book() {
    varnholt::L2Book book("AAPL");
    for (int pos = 0; pos < 150; ++pos) {
        const int level = pos / 3;
        book.apply(DepthUpdate{venues[pos % 8], 100.0 - 0.01 * level, 100 + pos, pos, DepthSide::Bid,
                               DepthOperation::Insert});
        book.apply(DepthUpdate{venues[(pos + 3) % 8], 100.01 + 0.01 * level, 100 + pos, pos, DepthSide::Ask,
                               DepthOperation::Insert});
    }
    return book;
}

// Ladders of successive refreshes: each after 20 more size updates (a busy
// book changes a few dozen rows between two refreshes).
std::vector<std::pair<std::vector<AggregatedLevel>, std::vector<AggregatedLevel>>> refreshes(std::size_t count) {
    auto book = full_book();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pos(0, 149), size(1, 50);
    std::vector<std::pair<std::vector<AggregatedLevel>, std::vector<AggregatedLevel>>> out;
    for (std::size_t r = 0; r < count; ++r) {
        for (int k = 0; k < 20; ++k) {
            const int p = pos(rng);
            const auto side = k % 2 == 0 ? DepthSide::Bid : DepthSide::Ask;
            const auto& rows = side == DepthSide::Bid ? book.bids() : book.asks();
            const varnholt::BookEntry row = *rows.find(p);  // the full book has every position
            book.apply(DepthUpdate{row.market_maker, row.price, size(rng) * 100, p, side, DepthOperation::Update});
        }
        out.emplace_back(varnholt::L2Book::aggregate(book.bids(), 50, true),
                         varnholt::L2Book::aggregate(book.asks(), 50, false));
    }
    return out;
}

flow::TradeFlow traded_at_the_touch() {
    flow::TradeFlow trades(60s);
    const auto prints = tape(10000);
    auto now = flow::Clock::time_point{};
    for (const auto& p : prints) {
        trades.add(now, p.price, p.size, p.bid, p.ask);
        now += 1ms;
    }
    return trades;
}

void BM_FlowRefresh50x50(benchmark::State& state) {
    const auto ladders = refreshes(64);
    const auto trades = traded_at_the_touch();
    flow::BookFlow book(3.0);
    flow::FlowView view;
    auto now = flow::Clock::time_point{};
    std::size_t i = 0;
    std::size_t marks = 0;
    for (auto _ : state) {
        const auto& [bids, asks] = ladders[i++ % ladders.size()];
        now += 100ms;
        book.refresh(now, bids, asks, 50, trades, view);
        benchmark::DoNotOptimize(view.bids.data());
        marks = view.bids[0].venues.size();
    }
    benchmark::DoNotOptimize(marks);
}
BENCHMARK(BM_FlowRefresh50x50);

void BM_FlowViewBookStill50x50(benchmark::State& state) {
    const auto ladders = refreshes(2);
    const auto trades = traded_at_the_touch();
    flow::BookFlow book(3.0);
    flow::FlowView view;
    auto now = flow::Clock::time_point{};
    book.refresh(now, ladders[0].first, ladders[0].second, 50, trades, view);
    book.refresh(now + 100ms, ladders[1].first, ladders[1].second, 50, trades, view);
    for (auto _ : state) {
        book.view(now + 200ms, trades, view);
        benchmark::DoNotOptimize(view.asks.data());
    }
}
BENCHMARK(BM_FlowViewBookStill50x50);

}  // namespace

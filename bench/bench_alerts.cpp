// The alert rules' cost on the trade path: one trade through Rules::on_trade
// with nothing set, and with 20 levels away from the price, a LULD band and a
// print size that the trades stay below (none fires: the common case).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "varnholt/alerts/rules.hpp"

namespace {

namespace alerts = varnholt::alerts;

std::vector<double> prices(std::size_t count) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> move(-1, 1);
    std::vector<double> out;
    out.reserve(count);
    double price = 100.00;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 20 == 0) price += 0.01 * move(rng);
        out.push_back(price);
    }
    return out;
}

void run(benchmark::State& state, alerts::Rules& rules) {
    const auto tape = prices(4096);
    std::vector<alerts::Alert> out;
    std::size_t i = 0;
    for (auto _ : state) {
        rules.on_trade(tape[i++ % tape.size()], 100, "14:30:05", 1'765'809'005'000, out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TradeWithNothingSet(benchmark::State& state) {
    alerts::Rules rules({});
    rules.start("AAPL");
    run(state, rules);
}
BENCHMARK(BM_TradeWithNothingSet);

void BM_TradeWithLevelsBandAndPrintSize(benchmark::State& state) {
    alerts::Rules rules({1.0, 1'000'000});
    rules.start("AAPL");
    for (int k = 0; k < 10; ++k) {
        rules.toggle_level(90.0 + k * 0.25);
        rules.toggle_level(110.0 - k * 0.25);
    }
    rules.on_band(alerts::BandLimits{80.0, 120.0});
    run(state, rules);
}
BENCHMARK(BM_TradeWithLevelsBandAndPrintSize);

}  // namespace

#include "varnholt_gui/contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnholt::gui {
namespace {

TEST(Contract, StatePayloadOfDefaults) {
    StatePayload s;
    s.depth = 15;
    s.ibkr_rows = 10;
    EXPECT_EQ(to_text(s),
              R"({"symbol":null,"connected":false,"depth":15,"ibkr_rows":10,"company_info":null,)"
              R"("stats_visible":true,"always_on_top":false})");
    s.symbol = "ABAT";
    s.connected = true;
    s.depth = std::numeric_limits<std::uint64_t>::max();
    s.ibkr_rows = -5;
    s.company_info = CompanyInfoPayload{"American Battery \"ABAT\"", "", "Energy"};
    EXPECT_EQ(to_text(s),
              R"({"symbol":"ABAT","connected":true,"depth":18446744073709551615,"ibkr_rows":-5,)"
              R"("company_info":{"long_name":"American Battery \"ABAT\"","industry":"","category":"Energy"},)"
              R"("stats_visible":true,"always_on_top":false})");
}

TEST(Contract, DepthUpdateOfAnEmptyBook) {
    DepthUpdatePayload d;
    EXPECT_EQ(to_text(d),
              R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
              R"("pressure":1.0,"pressure_z":null,"cumulative_delta":0.0,"upticks":0,"downticks":0,)"
              R"("total_volume":0.0,"vwap":0.0})");
}

TEST(Contract, DepthUpdateNumbers) {
    DepthUpdatePayload d;
    d.bids = {AggregatedLevel{10.01, 500, {{"A", 300}, {"", 200}}}};
    d.asks = {AggregatedLevel{10.0, 100, {{"NSDQ", 100}}}};
    d.spread = 10.0 - 10.01;  // crossed: negative
    d.best_bid = 10.01;
    d.best_ask = 10.0;
    d.update_count = 18446744073709551615ull;
    d.pressure = std::numeric_limits<double>::quiet_NaN();
    d.pressure_z = std::numeric_limits<double>::infinity();
    d.cumulative_delta = -0.1;
    d.upticks = 4294967295u;
    d.total_volume = 250000;
    d.vwap = 12.3021;
    EXPECT_EQ(to_text(d),
              R"({"bids":[{"price":10.01,"total_size":500,"exchanges":[["A",300],["",200]]}],)"
              R"("asks":[{"price":10.0,"total_size":100,"exchanges":[["NSDQ",100]]}],)"
              R"("spread":-0.009999999999999787,"best_bid":10.01,"best_ask":10.0,)"
              R"("update_count":18446744073709551615,"pressure":null,"pressure_z":null,)"
              R"("cumulative_delta":-0.1,"upticks":4294967295,"downticks":0,"total_volume":250000.0,"vwap":12.3021})");
}

TEST(Contract, SmallRecords) {
    EXPECT_EQ(to_text(ConnectionStatusPayload{true, "ABAT", 15}), R"({"connected":true,"symbol":"ABAT","ibkr_rows":15})");
    EXPECT_EQ(to_text(ConnectionStatusPayload{false, std::nullopt, -1}),
              R"({"connected":false,"symbol":null,"ibkr_rows":-1})");
    EXPECT_EQ(to_text(TradeUpdate{"09:05:00", 12.5, -1, ""}),
              R"({"time":"09:05:00","price":12.5,"size":-1,"exchange":""})");
    EXPECT_EQ(to_text(LuldUpdatePayload{"ABAT", 12.0, 0.0, std::nullopt}),
              R"({"symbol":"ABAT","limit_up":12.0,"limit_down":0.0,"indicator":null})");
    EXPECT_EQ(to_text(LuldUpdatePayload{"", 1e21, 1e-7, "A"}),
              R"({"symbol":"","limit_up":1e+21,"limit_down":1e-07,"indicator":"A"})");
    EXPECT_EQ(to_text(LuldConnectionStatusPayload{true}), R"({"connected":true})");
    EXPECT_EQ(to_text(CompanyInfoPayload{"Ünïcode\n", "", ""}),
              "{\"long_name\":\"Ünïcode\\n\",\"industry\":\"\",\"category\":\"\"}");
}

}  // namespace
}  // namespace varnholt::gui

// varnholt-replay map on a recording whose book and trades are known: the PNG is
// read back with cairo and its pixels checked where the wall, the trades, a reset,
// a halt and the end of the session fall; and every error writes nothing.
#include "map_command.hpp"
#include "map_palette.hpp"
#include "replay_tool.hpp"
#include "varnholt/ibkr/messages.hpp"
#include "varnholt/map/price_rows.hpp"
#include "varnholt/record/times.hpp"
#include "varnholt/record/writer.hpp"
#include "varnholt/sim/server_messages.hpp"
#include "support/frames.hpp"
#include "support/temp_dir.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace varnholt::record;
namespace tool = varnholt::replay_tool;
namespace server = varnholt::sim::server;
namespace fs = std::filesystem;
namespace ibkr = varnholt::ibkr;
namespace map = varnholt::map;
using tool::Rgb;
using varnholt::testing::TempDir;
using varnholt::testing::slurp;
const auto payload = varnholt::testing::payload_of;

// 2025-12-15 14:30:00 UTC plus `ms`.
constexpr int64_t base_wall = 1'765'809'000'000'000'000;
// Nanoseconds in one millisecond. Times in this file are written in ms and scaled by this to the
// recording's ns.
constexpr int64_t ms = 1'000'000;
// Both clocks of a stamp advance together: 3040 gives base_wall + 3.04 s on the wall clock and 7 s
// + 3.04 s = 10.04 s on the monotonic one, so either measures the same gaps.
Stamp at_ms(int64_t t) { return Stamp{base_wall + t * ms, 7'000'000'000 + t * ms}; }

// One cent below the lowest of the five ordinary bids, 187.50 - 0.04 = 187.46, so no other order
// shares the wall's row.
constexpr double wall_price = 187.45;
constexpr double bought_price = 187.51;  // the best ask
constexpr double sold_price = 187.50;    // the best bid

// AAPL for 9.5 s: five levels a side around 187.50/187.51 and a wall of 50,000
// at 187.45 all along; paused by market data's halted tick from 1.5 s (a -1 at
// 1.7 s says nothing) to its 0 at 2 s; 2,000 bought at 3.04 s, 1,000 sold at
// 5.04 s; halted by the trades' mark from 6.5 s to 7 s; a 317 reset at 8.02 s
// with the book sent again at 8.05 s; the session stopped at 9 s, a feed ping at 9.5 s.
fs::path write_known_session(const fs::path& path) {
    // Failures throw here because gtest's ASSERT macros work only in functions that return void;
    // an exception still ends the calling test as failed.
    auto w = RecordingWriter::create(path, false);
    if (!w) throw std::runtime_error(w.error());
    Header h;
    h.program_version = "0.1.0";
    h.symbol = "AAPL";
    h.tws_host = "127.0.0.1:7497";
    h.start_time_ns = base_wall;
    (void)w->write_header(h);
    // A failed append throws at once, so no test goes on with a recording that lacks a record. The
    // calls below come in rising time order.
    auto put = [&](Kind k, int64_t t, const std::string& body) {
        if (auto r = w->append(k, at_ms(t), body); !r) throw std::runtime_error(r.error());
    };
    const ibkr::Contract c = ibkr::stock_contract("AAPL");
    // One whole book under request 5: operation 0 inserts a row, side 1 is the bid and side 0 the
    // ask. For i = 4 that gives a bid of 187.46 and an ask of 187.55, 700 shares each. The book
    // after the reset needs the same full set, since nothing older may be built upon.
    const auto book = [&](int64_t t) {
        for (int i = 0; i < 5; ++i) {
            put(Kind::tws_received, t,
                payload(server::market_depth_l2(5, {i, "NSDQ", 0, 1, 187.50 - 0.01 * i, 300.0 + 100 * i, true})));
            put(Kind::tws_received, t,
                payload(server::market_depth_l2(5, {i, "NSDQ", 0, 0, 187.51 + 0.01 * i, 300.0 + 100 * i, true})));
        }
        // Inserted after positions 0 to 4 of the bid side exist, so the positions stay without a
        // gap. The largest other size is 700, which leaves this row as the peak of the size scale.
        put(Kind::tws_received, t, payload(server::market_depth_l2(5, {5, "ARCA", 0, 1, wall_price, 50'000, true})));
    };
    const auto trade = [&](int64_t t, double price, double size, bool past_limit) {
        ibkr::TradeTick tick;
        // The tick's own time has whole seconds only: 5040 gives base + 5. The 40 ms survive just
        // in the record's stamp.
        tick.time = base_wall / 1'000'000'000 + t / 1000;
        tick.price = price;
        tick.size = size;
        tick.past_limit = past_limit;
        tick.exchange = "NSDQ";
        put(Kind::tws_received, t, payload(server::tick_by_tick_last(7, tick)));
    };
    put(Kind::session, 0, session_body_prefix(SessionEvent::started, 0) + "AAPL");
    put(Kind::session, 1, session_body_prefix(SessionEvent::connected, 187) + "127.0.0.1:7497");
    // The ids 5, 7 and 9 of these three requests return in the received frames and tie depth rows,
    // trades and halted ticks to their subscriptions.
    put(Kind::tws_sent, 2, payload(ibkr::msg::encode_req_mkt_depth(5, c, 20, true)));
    put(Kind::tws_sent, 3, payload(ibkr::msg::encode_req_tick_by_tick(7, c, "AllLast", 0, false)));
    put(Kind::tws_sent, 4, payload(ibkr::msg::encode_req_mkt_data(9, c, "233", false, false)));
    book(10);
    put(Kind::luld_message, 20,
        R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":187.59,"limit_down":187.42,"indicator":null}})");
    const auto halted_tick = [&](int64_t t, double value) {
        // The ibkr:: qualifier is needed: inside this function the lambda's own name hides the
        // tick type of the same name.
        put(Kind::tws_received, t, payload(server::tick_generic(9, {ibkr::halted_tick, value})));
    };
    halted_tick(1500, 2);
    halted_tick(1700, -1);
    halted_tick(2000, 0);
    trade(3040, bought_price, 2000, false);
    trade(5040, sold_price, 1000, false);
    trade(6500, 0, 0, true);   // halted
    trade(7000, 0, 0, false);  // resumed
    // The error carries id 5, so it concerns the depth request. The book is back 30 ms later,
    // within the same tenth of a second.
    put(Kind::tws_received, 8020, payload(server::err_msg(187, 5, 317, "Market depth data has been RESET")));
    book(8050);
    put(Kind::session, 9000, session_body_prefix(SessionEvent::stopped, 0) + "closed by the user");
    put(Kind::luld_message, 9500, R"({"type":"Ping"})");
    // The closing stamp is 100 ms after the ping, yet the test expects the map to end at
    // 14:30:09.500: the last record sets the end, not this stamp.
    if (auto r = w->finish("closed", at_ms(9600)); !r) throw std::runtime_error(r.error());
    return path;
}

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

// A file cairo can't read gives a surface in an error state, not null, so the status is what
// tells. EXPECT lets the function return its value; the caller asserts the picture's size before
// it reads a pixel.
Surface read_png(const fs::path& path) {
    Surface s(cairo_image_surface_create_from_png(path.c_str()));
    EXPECT_EQ(cairo_surface_status(s.get()), CAIRO_STATUS_SUCCESS) << path;
    return s;
}

// Reads one pixel of a 32-bit cairo image; x and y are rounded down and must lie inside it. Rows
// are stride bytes apart, which can be more than width times 4.
Rgb pixel(cairo_surface_t* s, double x, double y) {
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const auto* line =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(std::floor(y)) * stride);
    const std::uint32_t p = line[static_cast<std::ptrdiff_t>(std::floor(x))];
    // A pixel is a native-endian word with red, green and blue in its low 24 bits, so the casts
    // keep one byte each: 0xFF336699 gives 0x33, 0x66, 0x99. The top byte is ignored.
    return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
}

// A weighted sum on the same 0 to 255 scale as the channels, since the weights add up to 1. It
// only ranks pixels, so no gamma is undone.
double luminance(const Rgb& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }

// Colours are compared as text so that a failed check prints both of them readably.
std::string text_of(const Rgb& c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

TEST(ReplayMap, DrawsTheWallBrightestTradesInTheirColoursAndGapsEmpty) {
    TempDir dir("varnholt-map");
    const auto file = write_known_session(dir / "known.vrec");
    const auto out_png = dir / "known.png";
    tool::MapOptions options;
    options.width = 800;
    options.height = 400;
    std::ostringstream out, err;
    ASSERT_EQ(tool::map(file, out_png, options, out, err), tool::exit_ok) << err.str();
    EXPECT_NE(out.str().find("known.png: 800 x 400, AAPL from 14:30:00.000 to 14:30:09.500 UTC"), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("brightest at 50000 shares"), std::string::npos) << out.str();

    // Where things are: the same drawing again, with its layout.
    std::ostringstream draw_err;
    // The command gives back only an exit code and text, while the layout is needed to turn times
    // and prices into pixels. The byte comparison below holds only if drawing the same recording
    // twice gives the same PNG.
    auto drawn = tool::draw_map(file, options, draw_err);
    ASSERT_TRUE(std::holds_alternative<tool::DrawnMap>(drawn)) << draw_err.str();
    const auto& picture = std::get<tool::DrawnMap>(drawn).picture;
    EXPECT_EQ(slurp(out_png), picture.png);  // the file is the picture, whole
    const tool::MapLayout& l = picture.layout;
    // The checks sample the middle of a row; with rows this high, rounding down to a pixel can't
    // slip into the neighbouring price.
    ASSERT_GE(l.row_px, 3.0);  // a few rows: each several pixels high

    const Surface png = read_png(out_png);
    ASSERT_EQ(cairo_image_surface_get_width(png.get()), 800);
    ASSERT_EQ(cairo_image_surface_get_height(png.get()), 400);
    const auto& palette = tool::map_palette();
    const auto x_at = [&](int64_t t) { return std::floor(l.x_of(base_wall + t * ms)); };
    // price_row gives an optional, dereferenced unchecked: use this only with prices known to have
    // a row, as the constants above do.
    const auto y_of = [&](double price) { return l.y_of(*map::price_row(price)); };

    // A column with no trade: its brightest pixel lies in the wall's row, drawn at the top of the scale.
    const double x = x_at(4550);
    double brightest_y = -1;
    double brightest = -1;
    // Only the plot's own height is scanned, which keeps labels above and below it out. The strict
    // comparison keeps the topmost of equally bright pixels.
    for (int y = l.plot_y; y < l.plot_y + l.plot_h; ++y) {
        const double v = luminance(pixel(png.get(), x, y));
        if (v > brightest) {
            brightest = v;
            brightest_y = y;
        }
    }
    // Pixel rows count downwards while price rows count upwards, so half a row more is the upper
    // edge and half a row less the lower one.
    const double wall_top = l.y_of(*map::price_row(wall_price) + 0.5);
    const double wall_bottom = l.y_of(*map::price_row(wall_price) - 0.5);
    EXPECT_GE(brightest_y, wall_top);
    EXPECT_LT(brightest_y, wall_bottom);
    EXPECT_EQ(text_of(pixel(png.get(), x, y_of(wall_price))), text_of(palette.size_scale[255]));

    struct Spot {
        const char* what;
        int64_t t;  // ms
        double price;
        Rgb expected;
    };
    // The times end in 50 ms to stay clear of the edges of a 100 ms step. 8050 is the telling one:
    // the book is sent again at that very moment, but the column that saw the reset must stay
    // empty, and the wall is back by 8550.
    const std::vector<Spot> spots = {
        {"the bought trade's circle", 3050, bought_price, palette.trade_buy},
        {"the sold trade's circle", 5050, sold_price, palette.trade_sell},
        {"the wall before the reset", 7950, wall_price, palette.size_scale[255]},
        {"the column of the 317 reset holds no book", 8050, wall_price, palette.no_data},
        {"the wall again after it", 8550, wall_price, palette.size_scale[255]},
        {"after the session stopped: no book", 9250, wall_price, palette.no_data},
    };
    for (const auto& s : spots) {
        EXPECT_EQ(text_of(pixel(png.get(), x_at(s.t), y_of(s.price))), text_of(s.expected)) << s.what;
    }
    EXPECT_EQ(text_of(pixel(png.get(), x_at(1350), y_of(wall_price))), text_of(palette.size_scale[255]))
        << "the wall before the pause";
    EXPECT_EQ(text_of(pixel(png.get(), x_at(2250), y_of(wall_price))), text_of(palette.size_scale[255]))
        << "the wall again after the halted tick's 0";
    // Halted (the trades' mark) and paused (the halted tick): hatched, no wall.
    EXPECT_NE(text_of(pixel(png.get(), x_at(6750), y_of(wall_price))), text_of(palette.size_scale[255]));
    // Also covers the -1 at 1.7 s: were it taken for the end of the pause, the wall would show
    // again at 1.85 s. Only the wall's colour is ruled out, since the exact pixel depends on where
    // the hatching falls.
    EXPECT_NE(text_of(pixel(png.get(), x_at(1850), y_of(wall_price))), text_of(palette.size_scale[255]));
}

TEST(ReplayMap, DrawsTheStretchAskedFor) {
    TempDir dir("varnholt-map");
    const auto file = write_known_session(dir / "known.vrec");
    tool::MapOptions options;
    // One bound is an offset from the first record and the other a time of day, so both forms must
    // resolve against the recording: 14:30:02 to 14:30:04.
    options.from = parse_time_spec("+2");
    options.to = parse_time_spec("14:30:04");
    std::ostringstream err;
    auto drawn = tool::draw_map(file, options, err);
    ASSERT_TRUE(std::holds_alternative<tool::DrawnMap>(drawn)) << err.str();
    const auto& d = std::get<tool::DrawnMap>(drawn);
    EXPECT_EQ(d.frame.from_ns, base_wall + 2000 * ms);
    EXPECT_EQ(d.frame.to_ns, base_wall + 4000 * ms);
    EXPECT_EQ(d.picture.columns, 20u);  // 100 ms each
    EXPECT_EQ(d.frame.width, tool::map_default_width);
    EXPECT_EQ(d.frame.height, tool::map_default_height);
}

TEST(ReplayMap, ErrorsAreClearAndWriteNothing) {
    TempDir dir("varnholt-map");
    const auto good = write_known_session(dir / "good.vrec");
    std::string damaged = slurp(good);
    // Flipping a bit is certain to change the byte, whatever it holds. The damage is near the end
    // of the file, so it is found only after the start has been read well.
    damaged[damaged.size() - 10] ^= 0x40;
    { std::ofstream(dir / "damaged.vrec", std::ios::binary) << damaged; }
    { std::ofstream(dir / "text.vrec") << "hello\n"; }
    { std::ofstream(dir / "taken.png") << "mine"; }
    auto empty = RecordingWriter::create(dir / "empty.vrec", false);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->write_header(Header{}));
    ASSERT_TRUE(empty->finish("closed", at_ms(0)));

    // A null from or to leaves that option unset. code is the expected exit code and says a part
    // of the error text.
    struct Case {
        const char* name;
        std::string file;
        std::string out;
        const char* from;
        const char* to;
        int width;
        int height;
        int code;
        std::string says;
    };
    const std::string d = dir.path.string() + "/";
    // Code 1 stands for trouble with a file and 2 for arguments that can't be used. The sizes sit
    // one pixel outside the limits, such as 199 for a minimum of 200, and "+60" resolves to
    // 14:31:00, past the last record at 14:30:09.500.
    const std::vector<Case> cases = {
        {"no recording", "text.vrec", "a.png", nullptr, nullptr, 1200, 600, 1, "byte 0: not a Varnholt recording"},
        {"missing", "missing.vrec", "a.png", nullptr, nullptr, 1200, 600, 1, "cannot open it"},
        {"damaged", "damaged.vrec", "a.png", nullptr, nullptr, 1200, 600, 1, "damaged data in the block at file byte"},
        {"nothing recorded", "empty.vrec", "a.png", nullptr, nullptr, 1200, 600, 1, "holds no records"},
        {"the output exists", "good.vrec", "taken.png", nullptr, nullptr, 1200, 600, 1,
         "taken.png already exists (map never replaces a file)"},
        {"the output is the recording", "good.vrec", "good.vrec", nullptr, nullptr, 1200, 600, 2,
         "the output is the recording itself"},
        {"a folder that is not there", "good.vrec", "nowhere/a.png", nullptr, nullptr, 1200, 600, 1,
         "cannot create a file in"},
        {"after the recording", "good.vrec", "a.png", "+60", nullptr, 1200, 600, 2,
         "--from 14:31:00.000 is outside the recording (14:30:00.000 - 14:30:09.500)"},
        {"before the recording", "good.vrec", "a.png", "14:00:00", "14:10:00", 1200, 600, 2,
         "the stretch 14:00:00.000 - 14:10:00.000 is outside the recording"},
        {"--to before --from", "good.vrec", "a.png", "+5", "+2", 1200, 600, 2,
         "--to 14:30:02.000 is not after --from 14:30:05.000"},
        {"longer than a day", "good.vrec", "a.png", "+0", "+25:00:00", 1200, 600, 2, "longer than 24 hours"},
        {"too narrow", "good.vrec", "a.png", nullptr, nullptr, 199, 600, 2,
         "--width 199 is out of range (200 to 8000 pixels)"},
        {"too wide", "good.vrec", "a.png", nullptr, nullptr, 8001, 600, 2, "--width 8001 is out of range"},
        {"too low", "good.vrec", "a.png", nullptr, nullptr, 1200, 149, 2,
         "--height 149 is out of range (150 to 8000 pixels)"},
        {"too high", "good.vrec", "a.png", nullptr, nullptr, 1200, 8001, 2, "--height 8001 is out of range"},
    };
    // Sorted because a directory iterator promises no order, and two listings are compared as a
    // whole.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool::MapOptions options;
        if (c.from) options.from = parse_time_spec(c.from);
        if (c.to) options.to = parse_time_spec(c.to);
        options.width = c.width;
        options.height = c.height;
        std::ostringstream out, err;
        EXPECT_EQ(tool::map(d + c.file, d + c.out, options, out, err), c.code);
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(listing(), before);  // nothing written, no temporary file left
        // The listing compares names only, so an overwritten file has to be caught by its content.
        EXPECT_EQ(slurp(dir / "taken.png"), "mine");
    }
}

}  // namespace

/*
 * Paints a stretch of the map's history as a PNG in memory. render_map asks the history for
 * columns about a pixel wide, and lay_out fixes how times and price rows become pixels; each later
 * step goes through that one MapLayout. rasterise turns the books into a size per pixel and
 * collects the sizes, from which scale_top finds the brightest value. Only then can the cells be
 * coloured, with lines, trades, axes and legend drawn over and around them. Failures of cairo or
 * the palette leave as exceptions.
 */
#include "map_render.hpp"

#include "map_palette.hpp"
#include "varnholt/map/price_rows.hpp"
#include "varnholt/shares.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace varnholt::replay_tool {

namespace {

using map::Column;
using map::no_row;

// The frame around the map: labels in the margins.
constexpr int margin_left = 70;
constexpr int margin_right = 14;
constexpr int margin_top = 30;
constexpr int margin_bottom = 28;
// Keeps a stretch with hardly any price movement from being drawn with huge rows.
constexpr double max_row_px = 16.0;
constexpr double font_size = 10.0;
// As the page's axes draw (map-paint.js), so the picture looks like the window.
constexpr Rgb frame_background{20, 20, 20};
constexpr Rgb frame_text{136, 136, 136};
constexpr Rgb frame_tick{136, 136, 136};
constexpr int hatch_period = 8;  // a halted stretch: diagonal stripes, 2 px of every 8
constexpr int hatch_width = 2;
constexpr double trade_max_radius = 10.0;
constexpr double trade_min_radius = 1.5;
// The resolution asked of the history is a whole multiple of this, and never finer.
constexpr std::int64_t finest_column_ns = 100'000'000;
// Label steps, as the page chooses them: price steps in rows, time steps in ms.
constexpr int price_tick_rows[] = {1,    2,    5,    10,   20,    25,    50,    100,    200,    250,    500,
                                   1000, 2000, 2500, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};
constexpr std::int64_t time_tick_ms[] = {100,   200,    500,    1000,   2000,   5000,    10000,   15000,   30000,
                                         60000, 120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 14400000};

// These two let unique_ptr release the cairo objects when render_map throws half way.
struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

void set_colour(cairo_t* cr, const Rgb& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

// The layout of CAIRO_FORMAT_RGB24: a native 32-bit word with red in bits 16 to 23, green below it
// and blue lowest. It must match the surface made in render_map, since paint_cells writes these
// words straight into it.
std::uint32_t pixel_of(const Rgb& c) {
    return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
}

std::tm utc_of(std::int64_t ns) {
    // Rounds down for times before 1970 as well: -1 ns gives second -1, where plain division would
    // give 0.
    const std::time_t seconds = ns >= 0 ? ns / 1'000'000'000 : (ns + 1) / 1'000'000'000 - 1;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

std::string time_label(std::int64_t ns, bool tenths) {
    const std::tm tm = utc_of(ns);
    if (tenths) {
        // Adding a second and taking the remainder again keeps it from being negative: -100 ms
        // gives 900 ms, so tenth 9.
        const auto tenth = ((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000 / 100'000'000;
        return fmt::format("{:02}:{:02}:{:02}.{}", tm.tm_hour, tm.tm_min, tm.tm_sec, tenth);
    }
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string price_label(std::int32_t row) {
    return map::row_step(row) < 0.01 ? fmt::format("{:.4f}", map::row_price(row))
                                     : fmt::format("{:.2f}", map::row_price(row));
}

// Rows of the prices quoted and traded in view, for the price axis; the
// levels' rows when nothing was quoted.
std::pair<std::int32_t, std::int32_t> quoted_rows(std::span<const Column> columns) {
    // The limits start crossed, so lo > hi means that no row has been taken yet; both fallbacks
    // below test for that.
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    const auto take = [&](std::int32_t row) {
        if (row == no_row) return;
        lo = std::min(lo, row);
        hi = std::max(hi, row);
    };
    for (const Column& c : columns) {
        take(c.best_bid);
        take(c.best_ask);
        for (const auto& t : c.trades) take(t.row);
    }
    if (lo > hi) {
        for (const Column& c : columns) {
            for (const auto& l : c.bids) take(l.row);
            for (const auto& l : c.asks) take(l.row);
        }
    }
    if (lo > hi) {
        // Nothing in view at all: the row of 1.00 stands in, so the layout still has a range of
        // one row.
        const std::int32_t dollar = *map::price_row(1.0);
        return {dollar, dollar};
    }
    return {lo, hi};
}

MapLayout lay_out(const MapFrame& frame, std::span<const Column> columns, std::int64_t resolution) {
    MapLayout l;
    l.plot_x = margin_left;
    l.plot_y = margin_top;
    l.plot_w = frame.width - margin_left - margin_right;
    l.plot_h = frame.height - margin_top - margin_bottom;
    l.from_ns = frame.from_ns;
    l.to_ns = frame.to_ns;
    l.resolution_ns = resolution;
    const auto [lo, hi] = quoted_rows(columns);
    // The quoted range with a quarter of it and a few rows more around it.
    const double span = static_cast<double>(hi) - lo + 1.0;
    // In a picture 600 pixels high plot_h is 542. A quoted range of 100 rows then wants 131 rows,
    // 4.1 pixels each, floored to 4. A range of 20 rows would get 17 and is held at 16; one of
    // 1000 rows gets 0.43 and stays a fraction.
    const double wanted = span * 1.25 + 6.0;
    double px = l.plot_h / wanted;
    if (px >= 1.0) {
        px = std::min(std::floor(px), max_row_px);  // whole pixels: rows tile without seams
    }
    l.row_px = px;
    const double centre = (static_cast<double>(lo) + hi) / 2.0;
    // Flooring leaves room for more rows than wanted. Rows are centred on whole numbers and their
    // edges lie at halves: with rows 100 to 199 at 4 pixels, 135.5 rows fit, the centre is 149.5
    // and top_edge becomes 217.5, the upper edge of row 217.
    const double rows_shown = l.plot_h / px;
    // Row edges on whole pixels when rows are a whole number of them.
    l.top_edge = px >= 1.0 ? std::floor(centre + rows_shown / 2.0) + 0.5 : centre + rows_shown / 2.0;
    return l;
}

struct Raster {
    int w = 0;
    int h = 0;
    std::vector<double> size;  // per pixel of the plot; < 0: no data
    std::vector<char> halted;  // per pixel column of the plot
};

// The cells: each column's book over its pixels, the larger where rows share a pixel.
void rasterise(const MapLayout& l, std::span<const Column> columns, Raster& r, std::vector<double>& sizes_in_view) {
    r.w = l.plot_w;
    r.h = l.plot_h;
    // Stored line by line, so pixel (x, y) is at y * w + x. Everything starts as no data until a
    // column with a book covers it.
    r.size.assign(static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h), -1.0);
    r.halted.assign(static_cast<std::size_t>(r.w), 0);
    std::vector<map::Level> levels;
    for (const Column& c : columns) {
        // Pixels counted from the plot's left edge. Both ends of a column are rounded the same
        // way, so columns that meet in time also meet in pixels.
        const int xa = std::max(0, static_cast<int>(std::lround(l.x_of(c.start_ns))) - l.plot_x);
        int xb = std::min(r.w, static_cast<int>(std::lround(l.x_of(c.end_ns))) - l.plot_x);
        // A column narrower than a pixel still gets one. Two columns may then share it, and the
        // larger size wins.
        if (xb <= xa) xb = xa + 1;
        if (xa >= r.w || xb <= 0) continue;
        // Marked before the gap test, so a halt is hatched even where there is no book to draw.
        if (c.halted) std::fill(r.halted.begin() + xa, r.halted.begin() + xb, 1);
        if (c.gap != map::Gap::none) continue;
        for (int x = xa; x < xb; ++x) {
            for (int y = 0; y < r.h; ++y) {
                double& v =
                    r.size[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w) + static_cast<std::size_t>(x)];
                v = std::max(v, 0.0);  // a book with nothing at this price: no size
            }
        }
        // Both sides: a locked or crossed book has size of both at one price.
        levels.assign(c.bids.begin(), c.bids.end());
        levels.insert(levels.end(), c.asks.begin(), c.asks.end());
        // Sorting brings the levels of one row together for the sum below: 300 bid and 200 asked
        // at one price count as 500.
        std::sort(levels.begin(), levels.end(), [](const map::Level& a, const map::Level& b) { return a.row < b.row; });
        for (std::size_t i = 0; i < levels.size();) {
            double size = 0;
            const std::int32_t row = levels[i].row;
            for (; i < levels.size() && levels[i].row == row; ++i) size += levels[i].size;
            // Pixels count downwards and prices upwards, so the row's upper edge has the smaller
            // y.
            const double top = l.y_of(row + 0.5) - l.plot_y;
            const double bottom = l.y_of(row - 0.5) - l.plot_y;
            if (bottom <= 0 || top >= r.h) continue;
            // The tiny addition keeps an edge that arithmetic left just under a whole pixel, such
            // as 15.9999999999, from falling to 15, which would leave rows overlapping.
            const int ya = std::max(0, static_cast<int>(std::floor(top + 1e-9)));
            int yb = std::min(r.h, static_cast<int>(std::floor(bottom + 1e-9)));
            // A row less than a pixel high is still drawn.
            if (yb <= ya) yb = std::min(r.h, ya + 1);
            // One entry per price row and column, not per pixel, so wide columns and tall rows
            // weigh no more in the percentile.
            sizes_in_view.push_back(size);
            for (int y = ya; y < yb; ++y) {
                for (int x = xa; x < xb; ++x) {
                    double& v = r.size[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w) +
                                       static_cast<std::size_t>(x)];
                    v = std::max(v, size);
                }
            }
        }
    }
}

// The top of the scale: the palette's percentile of the sizes in view (nearest rank).
double scale_top(std::vector<double>& sizes, double percentile) {
    if (sizes.empty()) return 1.0;
    const double q = std::clamp(percentile / 100.0, 0.0, 1.0);
    // With 250 sizes and the 99th percentile the rank is 248, so index 247. The lower limit of 1
    // keeps rank - 1 from wrapping at percentile 0.
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(sizes.size()))));
    const auto nth = sizes.begin() + static_cast<std::ptrdiff_t>(rank - 1);
    // Reorders the caller's vector, which is enough to find one rank without a full sort.
    std::nth_element(sizes.begin(), nth, sizes.end());
    return std::max(1.0, *nth);
}

void paint_cells(cairo_surface_t* surface, const MapLayout& l, const Raster& r, double top, const MapPalette& p) {
    // Cairo wants a flush before its pixels are touched directly and mark_dirty afterwards, or it
    // may go on with what it had cached.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::uint32_t empty = pixel_of(p.no_data);
    const std::uint32_t hatch = pixel_of(p.halt_hatch);
    for (int y = 0; y < r.h; ++y) {
        // The stride is in bytes and may be more than four times the width, so the line is found
        // in bytes first and plot_x is added in pixels after the cast.
        auto* line =
            reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(l.plot_y + y) * stride) + l.plot_x;
        for (int x = 0; x < r.w; ++x) {
            const double v =
                r.size[static_cast<std::size_t>(y) * static_cast<std::size_t>(r.w) + static_cast<std::size_t>(x)];
            line[x] = v < 0 ? empty : pixel_of(p.size_colour(v, top));
            // x + y is constant along a diagonal; sums of 0, 1, 8, 9 and so on are painted, over
            // whatever colour the cell had.
            if (r.halted[static_cast<std::size_t>(x)] != 0 && (x + y) % hatch_period < hatch_width) line[x] = hatch;
        }
    }
    cairo_surface_mark_dirty(surface);
}

struct Span {
    double xa;
    double xb;
};

Span span_of(const MapLayout& l, const Column& c) { return {l.x_of(c.start_ns), l.x_of(c.end_ns)}; }

void clip_to_plot(cairo_t* cr, const MapLayout& l) {
    cairo_rectangle(cr, l.plot_x, l.plot_y, l.plot_w, l.plot_h);
    cairo_clip(cr);
}

// A stepped line through one value of each column, broken where a column has none.
template <class RowOf>
void add_step_line(cairo_t* cr, const MapLayout& l, std::span<const Column> columns, RowOf row_of) {
    bool drawing = false;
    double last_x = 0;
    for (const Column& c : columns) {
        const std::int32_t row = row_of(c);
        const Span s = span_of(l, c);
        // Ends the line here; the next column with a value starts anew with a move.
        if (row == no_row) {
            drawing = false;
            continue;
        }
        // On pixel centres, one pixel wide: sharp, as the page draws them.
        const double y = std::floor(l.y_of(row)) + 0.5;
        const double xa = std::round(s.xa) + 0.5;
        const double xb = std::round(s.xb) + 0.5;
        // Joined only where this column begins at the last one's end, give or take rounding. The
        // line to (xa, y) is then the upright part of the step. Where columns are missing in
        // between, no line bridges the hole.
        if (drawing && std::abs(xa - last_x) < 1.5) {
            cairo_line_to(cr, xa, y);
        } else {
            cairo_move_to(cr, xa, y);
        }
        cairo_line_to(cr, xb, y);
        last_x = xb;
        drawing = true;
    }
}

template <class RowOf>
void draw_line(cairo_t* cr, const MapLayout& l, std::span<const Column> columns, RowOf row_of, const Rgb& colour,
               const MapPalette& p) {
    // The path is built twice because cairo_stroke uses it up. The edge goes down 3 pixels wide
    // and the colour 1 pixel wide on top, leaving one pixel of edge on each side.
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    add_step_line(cr, l, columns, row_of);
    set_colour(cr, p.line_edge);
    cairo_set_line_width(cr, 3.0);
    cairo_stroke(cr);
    add_step_line(cr, l, columns, row_of);
    set_colour(cr, colour);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
}

// Works in two passes, since no radius is known before the largest volume in view is. The circles
// point into the columns, which must outlive the call.
void draw_trades(cairo_t* cr, const MapLayout& l, std::span<const Column> columns, const MapPalette& p) {
    struct Circle {
        double x;
        double y;
        double total;
        const map::Traded* traded;
    };
    std::vector<Circle> circles;
    double largest = 0;
    for (const Column& c : columns) {
        const Span s = span_of(l, c);
        for (const auto& t : c.trades) {
            // The first term is made a double so that the sum is not taken in whole numbers, where
            // it could overflow.
            const double total = static_cast<double>(t.bought) + t.sold + t.unknown;
            if (total <= 0) continue;
            circles.push_back({(s.xa + s.xb) / 2.0, l.y_of(t.row), total, &t});
            largest = std::max(largest, total);
        }
    }
    if (circles.empty()) return;
    // The largest volume in view has the largest circle; the others' areas are to it as their volumes.
    std::sort(circles.begin(), circles.end(), [](const Circle& a, const Circle& b) { return a.total > b.total; });
    constexpr double pi = 3.14159265358979323846;
    // Largest first, so small circles land on top of big ones instead of vanishing beneath them.
    for (const Circle& c : circles) {
        // The root makes area follow volume: a quarter of the largest volume gets a radius of 5.
        // Very small ones stop at 1.5 to stay visible.
        const double radius = std::max(trade_min_radius, trade_max_radius * std::sqrt(c.total / largest));
        // Starts at twelve o'clock and runs clockwise, as y grows downwards. With 300 bought and
        // 100 sold the first slice takes 270 degrees and the second 90.
        double angle = -pi / 2;
        const std::pair<double, const Rgb*> slices[] = {
            {c.traded->bought, &p.trade_buy}, {c.traded->sold, &p.trade_sell}, {c.traded->unknown, &p.trade_unknown}};
        for (const auto& [volume, colour] : slices) {
            if (volume <= 0) continue;
            const double sweep = 2 * pi * volume / c.total;
            cairo_move_to(cr, c.x, c.y);
            cairo_arc(cr, c.x, c.y, radius, angle, angle + sweep);
            cairo_close_path(cr);
            set_colour(cr, *colour);
            cairo_fill(cr);
            angle += sweep;
        }
        // The path is empty after the last fill, so the outline starts on the circle and not with
        // a line from the centre.
        cairo_arc(cr, c.x, c.y, radius, 0, 2 * pi);
        set_colour(cr, p.trade_edge);
        cairo_set_line_width(cr, 1.0);
        cairo_stroke(cr);
    }
}

// With align 0 the text starts at x, with 0.5 it is centred there and with 1 it ends there; y is
// the baseline. The font must be set before, as the width is measured with it.
void text_at(cairo_t* cr, const std::string& text, double x, double y, double align) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - align * e.x_advance, y);
    cairo_show_text(cr, text.c_str());
}

void draw_axes(cairo_t* cr, const MapLayout& l, int image_width) {
    cairo_set_line_width(cr, 1.0);
    // Prices: a label every few rows, at least 16 px apart.
    const auto* every_it = std::find_if(std::begin(price_tick_rows), std::end(price_tick_rows),
                                        [&](int n) { return n * l.row_px >= 16.0; });
    // At 4 pixels a row the step is 5 rows, 20 pixels. Where even the largest step is too tight,
    // it is used all the same.
    const int every =
        every_it == std::end(price_tick_rows) ? price_tick_rows[std::size(price_tick_rows) - 1] : *every_it;
    const double low = l.top_edge - l.plot_h / l.row_px;
    // Starts at a multiple of the step at or above the bottom edge: with the bottom at 82 and a
    // step of 5, that is row 85.
    const auto first = static_cast<std::int64_t>(std::ceil(low / every)) * every;
    for (std::int64_t row = first; row <= static_cast<std::int64_t>(std::floor(l.top_edge)); row += every) {
        const double y = l.y_of(static_cast<double>(row));
        if (y < l.plot_y || y > l.plot_y + l.plot_h) continue;
        set_colour(cr, frame_tick);
        cairo_move_to(cr, l.plot_x - 5, std::floor(y) + 0.5);
        cairo_line_to(cr, l.plot_x, std::floor(y) + 0.5);
        cairo_stroke(cr);
        set_colour(cr, frame_text);
        text_at(cr, price_label(static_cast<std::int32_t>(row)), l.plot_x - 8, y + font_size / 2 - 1, 1.0);
    }
    // Times: a label at round UTC times at least 90 px apart.
    const double px_per_ms = l.plot_w / (static_cast<double>(l.to_ns - l.from_ns) / 1e6);
    // An hour in a picture 1200 wide has 1116 pixels of plot; 2 minutes would be 37 pixels, so the
    // step is 5 minutes, 93 pixels.
    const auto* step_it = std::find_if(std::begin(time_tick_ms), std::end(time_tick_ms),
                                       [&](std::int64_t ms) { return static_cast<double>(ms) * px_per_ms >= 90.0; });
    const std::int64_t step_ns =
        (step_it == std::end(time_tick_ms) ? time_tick_ms[std::size(time_tick_ms) - 1] : *step_it) * 1'000'000;
    // Multiples are counted from 1970, which puts the ticks on round UTC times whatever the start.
    // The division may land before the start, hence one step more.
    std::int64_t t = l.from_ns / step_ns * step_ns;
    if (t < l.from_ns) t += step_ns;
    for (; t <= l.to_ns; t += step_ns) {
        const double x = l.x_of(t);
        set_colour(cr, frame_tick);
        cairo_move_to(cr, std::floor(x) + 0.5, l.plot_y + l.plot_h);
        cairo_line_to(cr, std::floor(x) + 0.5, l.plot_y + l.plot_h + 5);
        cairo_stroke(cr);
        // A label is centred under its tick, or left out where it would not fit the picture.
        const std::string label = time_label(t, step_ns < 1'000'000'000);
        cairo_text_extents_t e;
        cairo_text_extents(cr, label.c_str(), &e);
        // Only the label is skipped; its tick has been drawn already.
        if (x - e.x_advance / 2 < 0 || x + e.x_advance / 2 > image_width) continue;
        set_colour(cr, frame_text);
        text_at(cr, label, x, l.plot_y + l.plot_h + 18, 0.5);
    }
}

void draw_title_and_legend(cairo_t* cr, const MapFrame& frame, const MapLayout& l, double top, const MapPalette& p) {
    // The title's date is that of the start, also when the stretch runs past midnight.
    const std::tm day = utc_of(frame.from_ns);
    const std::string title =
        fmt::format("{}  {:04}-{:02}-{:02}  {} - {} UTC", frame.symbol, day.tm_year + 1900, day.tm_mon + 1, day.tm_mday,
                    time_label(frame.from_ns, false), time_label(frame.to_ns, false));
    set_colour(cr, frame_text);
    text_at(cr, title, l.plot_x, 19, 0.0);
    // The scale: dark to bright, and the size the brightest colour stands for.
    const std::string high = format_shares(static_cast<std::int64_t>(std::llround(top))) + " shares or more";
    cairo_text_extents_t e;
    cairo_text_extents(cr, high.c_str(), &e);
    const double bar_w = 120;
    const double right = l.plot_x + l.plot_w;
    // Laid out from the right: the text ends at the plot's edge, and the bar takes the 120 pixels
    // left of it.
    const double bar_x = right - e.x_advance - 8 - bar_w;
    for (int i = 0; i < static_cast<int>(bar_w); ++i) {
        const auto index = static_cast<std::size_t>(std::lround(i * 255.0 / (bar_w - 1)));
        set_colour(cr, p.size_scale[index]);
        cairo_rectangle(cr, bar_x + i, 10, 1, 11);
        cairo_fill(cr);
    }
    set_colour(cr, frame_text);
    text_at(cr, high, right, 19, 1.0);
    text_at(cr, "resting size 0", bar_x - 6, 19, 1.0);
}

}  // namespace

// Needs to_ns after from_ns. The difference is taken in whole nanoseconds first, because
// present-day times are too large for a double to hold exactly. Times outside the frame give
// positions outside the plot.
double MapLayout::x_of(std::int64_t time_ns) const noexcept {
    return plot_x + static_cast<double>(time_ns - from_ns) / static_cast<double>(to_ns - from_ns) * plot_w;
}

// The y of a row's centre for a whole number, of its edges at half a row either way.
double MapLayout::y_of(double row) const noexcept { return plot_y + (top_edge - row) * row_px; }

MapPicture render_map(const map::History& history, const MapFrame& frame) {
    const MapPalette& palette = map_palette();
    MapPicture picture;
    MapFrame f = frame;
    if (f.to_ns <= f.from_ns) f.to_ns = f.from_ns + finest_column_ns;
    const int plot_w = f.width - margin_left - margin_right;
    // A column of the picture at least one pixel wide, in whole 100 ms.
    const std::int64_t per_px = (f.to_ns - f.from_ns + plot_w - 1) / plot_w;
    // Rounded up, so there are never more columns than pixels: 24 hours over 1116 pixels is 77.42
    // s a pixel and becomes 77.5 s, while one minute would be 54 ms and becomes 100 ms.
    const std::int64_t resolution =
        std::max<std::int64_t>(finest_column_ns, (per_px + finest_column_ns - 1) / finest_column_ns * finest_column_ns);
    map::View view;
    history.query(f.from_ns, f.to_ns, resolution, view);
    const auto columns = view.columns();
    const MapLayout l = lay_out(f, columns, resolution);

    Raster raster;
    std::vector<double> sizes;
    rasterise(l, columns, raster, sizes);
    const double top = scale_top(sizes, palette.top_percentile);

    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, f.width, f.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    // Declared after the surface and so released before it.
    std::unique_ptr<cairo_t, ContextFree> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    set_colour(cr, frame_background);
    cairo_paint(cr);
    paint_cells(surface.get(), l, raster, top, palette);

    // The clip holds for the lines and trades only. Restoring lifts it, or the labels in the
    // margins would be cut away.
    cairo_save(cr);
    clip_to_plot(cr, l);
    draw_line(
        cr, l, columns, [](const Column& c) { return c.band_down; }, palette.luld_line, palette);
    draw_line(
        cr, l, columns, [](const Column& c) { return c.band_up; }, palette.luld_line, palette);
    draw_line(
        cr, l, columns, [](const Column& c) { return c.best_bid; }, palette.bid_line, palette);
    draw_line(
        cr, l, columns, [](const Column& c) { return c.best_ask; }, palette.ask_line, palette);
    draw_trades(cr, l, columns, palette);
    cairo_restore(cr);

    // Must come before the axes and the legend, which measure their texts to place them.
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font_size);
    draw_axes(cr, l, f.width);
    draw_title_and_legend(cr, f, l, top, palette);
    // A cairo context keeps its first error and ignores later drawing, so one check here covers
    // all the calls above.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(cairo_status_to_string(cairo_status(cr)));
    }
    cairo_surface_flush(surface.get());
    // Cairo hands over the PNG in pieces; closure is the string they are added to. The lambda
    // captures nothing, so it can serve as a plain C callback.
    const auto append = [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), append, &picture.png);
    if (written != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(cairo_status_to_string(written));
    }
    picture.layout = l;
    // Limited before the cast, as a larger double would not fit the type.
    picture.top_size = static_cast<std::int32_t>(std::min(top, 2147483647.0));
    picture.columns = columns.size();
    return picture;
}

}  // namespace varnholt::replay_tool

/*
 * Turns the palette JSON compiled into the program into a MapPalette and picks the colour for a
 * resting size. The first call of map_palette runs load, which spreads the control points over 256
 * entries and reads the other colours singly; later calls return the same object. If load throws,
 * nothing is kept and the next call tries again.
 */
#include "map_palette.hpp"

#include "map_palette_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace varnholt::replay_tool {

namespace {

Rgb rgb_of(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 3) throw std::runtime_error("a colour is not [r, g, b]");
    const auto channel = [&](std::size_t i) {
        // Clamped before the cast, so 300 becomes 255 instead of wrapping to 44.
        return static_cast<std::uint8_t>(std::clamp(value[i].get<int>(), 0, 255));
    };
    return {channel(0), channel(1), channel(2)};
}

// The page's colourTable, value for value.
std::array<Rgb, 256> colour_table(const nlohmann::json& stops) {
    struct Stop {
        double value;
        Rgb colour;
    };
    std::vector<Stop> points;
    for (const auto& s : stops) points.push_back({s.at(0).get<double>(), rgb_of(s.at(1))});
    if (points.size() < 2) throw std::runtime_error("size_scale needs two control points");
    std::array<Rgb, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const double v = static_cast<double>(i) / 255.0;
        // Finds the pair of points around v, which needs them in ascending order. With points at
        // 0, 0.5 and 1, entry 64 (v = 0.251) lies halfway between the first two.
        std::size_t k = 0;
        while (k < points.size() - 2 && points[k + 1].value < v) ++k;
        const Stop& a = points[k];
        const Stop& b = points[std::min(k + 1, points.size() - 1)];
        // Two points at the same value would divide by zero; the first one's colour is taken.
        const double f = b.value > a.value ? std::clamp((v - a.value) / (b.value - a.value), 0.0, 1.0) : 0.0;
        const auto mix = [f](std::uint8_t c0, std::uint8_t c1) {
            return static_cast<std::uint8_t>(std::lround(c0 + (c1 - c0) * f));
        };
        table[i] = {mix(a.colour.r, b.colour.r), mix(a.colour.g, b.colour.g), mix(a.colour.b, b.colour.b)};
    }
    return table;
}

MapPalette load() {
    const auto j = nlohmann::json::parse(map_palette_json);
    MapPalette p;
    p.size_scale = colour_table(j.at("size_scale"));
    p.top_percentile = j.at("top_percentile").get<double>();
    p.no_data = rgb_of(j.at("no_data"));
    p.halt_hatch = rgb_of(j.at("halt_hatch"));
    p.trade_buy = rgb_of(j.at("trade_buy"));
    p.trade_sell = rgb_of(j.at("trade_sell"));
    p.trade_unknown = rgb_of(j.at("trade_unknown"));
    p.trade_edge = rgb_of(j.at("trade_edge"));
    p.bid_line = rgb_of(j.at("bid_line"));
    p.ask_line = rgb_of(j.at("ask_line"));
    p.luld_line = rgb_of(j.at("luld_line"));
    p.line_edge = rgb_of(j.at("line_edge"));
    return p;
}

}  // namespace

// The negated tests also catch NaN. A size of 500 against a top of 1000 gives 127.5, rounded to
// entry 128.
const Rgb& MapPalette::size_colour(double size, double top) const noexcept {
    if (!(size > 0) || !(top > 0)) return size_scale[0];
    const double index = std::round(size / top * 255.0);
    return size_scale[index >= 255.0 ? 255 : static_cast<std::size_t>(index)];
}

const MapPalette& map_palette() {
    static const MapPalette palette = load();
    return palette;
}

}  // namespace varnholt::replay_tool

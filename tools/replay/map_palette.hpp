#pragma once
// The map's colours, from app/page/map-palette.json: the page draws with the
// same file, so a PNG of a recording looks like the window.
#include <array>
#include <cstdint>

namespace varnholt::replay_tool {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct MapPalette {
    // Entry i at value i / 255, linear in sRGB between the file's control points.
    std::array<Rgb, 256> size_scale{};
    double top_percentile = 99.0;
    Rgb no_data, halt_hatch, trade_buy, trade_sell, trade_unknown, trade_edge, bid_line, ask_line, luld_line, line_edge;

    // The entry of a resting size against the top: linear up to it, the brightest beyond.
    [[nodiscard]] const Rgb& size_colour(double size, double top) const noexcept;
};

// Read once from the file compiled in; a file that does not read is a build fault
// (std::runtime_error), caught by the tests.
const MapPalette& map_palette();

}  // namespace varnholt::replay_tool

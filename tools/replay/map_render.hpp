#pragma once
// Draws the map of a stretch of history as a PNG with cairo: time left to right,
// one row per price step (highest on top) centred on the prices quoted and traded,
// cells coloured by resting size on the palette's scale (its top a high percentile
// of the sizes in view, named in a legend), the best bid and ask and the LULD band
// as lines, trades as circles whose area is the volume (a pie of bought, sold and
// unknown), halts hatched, gaps left empty; price labels and UTC time labels.
#include "varnholt/map/history.hpp"

#include <cstdint>
#include <string>

namespace varnholt::replay_tool {

inline constexpr int map_min_width = 200;
inline constexpr int map_max_width = 8000;
inline constexpr int map_min_height = 150;
inline constexpr int map_max_height = 8000;
inline constexpr int map_default_width = 1200;
inline constexpr int map_default_height = 600;

struct MapFrame {
    std::string symbol;
    std::int64_t from_ns = 0;  // the stretch drawn, ns since the epoch
    std::int64_t to_ns = 0;
    int width = map_default_width;
    int height = map_default_height;
};

// Where things fall in the picture.
struct MapLayout {
    int plot_x = 0;  // the map's own area, inside the axes
    int plot_y = 0;
    int plot_w = 0;
    int plot_h = 0;
    std::int64_t from_ns = 0;
    std::int64_t to_ns = 0;
    std::int64_t resolution_ns = 0;  // time a column of the picture covers at least
    double top_edge = 0.0;           // the row coordinate at the plot's top edge (rows are [r - 0.5, r + 0.5])
    double row_px = 1.0;

    [[nodiscard]] double x_of(std::int64_t time_ns) const noexcept;
    [[nodiscard]] double y_of(double row) const noexcept;  // y of a row coordinate; y_of(r) is row r's centre
};

struct MapPicture {
    std::string png;  // the file's bytes
    MapLayout layout;
    std::int32_t top_size = 0;  // the size drawn brightest
    std::size_t columns = 0;    // columns of the picture (after merging to the resolution)
};

// The picture of `frame`'s stretch of `history`. Never fails on data; throws
// std::runtime_error when cairo cannot make the picture (out of memory).
MapPicture render_map(const map::History& history, const MapFrame& frame);

}  // namespace varnholt::replay_tool

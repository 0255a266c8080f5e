#pragma once
// varnholt-replay map: the map of a recording (or of a stretch of it) as a PNG,
// without the command line (tests call it). Exit codes as the tool's other
// commands (replay_tool.hpp).
#include "map_render.hpp"
#include "varnholt/record/times.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <variant>

namespace varnholt::replay_tool {

// The longest stretch one picture covers; a longer recording is drawn a stretch at a time.
inline constexpr std::int64_t map_max_stretch_ns = 24LL * 3600 * 1'000'000'000;

struct MapOptions {
    std::optional<record::TimeSpec> from;  // as `cut` takes them
    std::optional<record::TimeSpec> to;    // not included
    int width = map_default_width;
    int height = map_default_height;
};

struct DrawnMap {
    MapFrame frame;  // the stretch drawn: the one asked for, within the recording
    MapPicture picture;
};

// Plays the recording into the map's history as the session would have filled
// it and draws the picture. On failure prints why to `err` and gives the exit
// code; notes (a recording cut short, frames left out) go to `err` too.
std::variant<DrawnMap, int> draw_map(const std::filesystem::path& file, const MapOptions& options, std::ostream& err);

// draw_map, then the picture into `out_png`, which must not exist: the file
// appears whole or not at all, and an existing file is never replaced. On any
// error nothing is written.
int map(const std::filesystem::path& file, const std::filesystem::path& out_png, const MapOptions& options,
        std::ostream& out, std::ostream& err);

}  // namespace varnholt::replay_tool

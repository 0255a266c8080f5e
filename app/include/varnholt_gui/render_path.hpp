#pragma once
// Which way the web view draws, chosen once at start, before GTK and WebKit read
// their environment. Without a usable GPU, WebKit's default path (DMA-BUF
// buffers drawn by Mesa's software GL and copied between the processes) costs
// the web process several times what plain software drawing into shared memory
// does; with a GPU the default path is the better one.
#include <filesystem>
#include <optional>
#include <string>

#include "varnholt_gui/config.hpp"

namespace varnholt::gui {

inline constexpr const char* render_path_variable = "VARNHOLT_RENDER_PATH";

struct RenderChoice {
    RenderPath path = RenderPath::gpu;  // gpu or software, never automatic
    std::string reason;   // for the start-up log line
    std::string warning;  // a bad VARNHOLT_RENDER_PATH, ignored
};

// Where to look for a GPU (tests point these at a fixture).
struct GpuProbe {
    std::filesystem::path dri = "/dev/dri";
    std::filesystem::path sys_drm = "/sys/class/drm";
};

// Why no GPU render node can be used (none, none we may open, or only a
// driver that renders nothing itself), or nullopt when one can.
std::optional<std::string> gpu_unusable(const GpuProbe& probe);

// The option (unless automatic) wins over the environment variable, which wins over
// detection; a user who already forces software GL (LIBGL_ALWAYS_SOFTWARE=1) gets the
// software path.
RenderChoice choose_render_path(RenderPath option, const char* variable_value,
                                const char* libgl_always_software, const GpuProbe& probe = {});

// Sets what the chosen path needs in this process's environment, which the web
// process inherits; a variable the user has set is left as it is. Call before
// any thread starts.
void apply_render_path(const RenderChoice& choice);

const char* render_path_name(RenderPath path);

}  // namespace varnholt::gui

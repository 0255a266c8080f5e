/*
 * Decides whether pages are drawn by the GPU or in software, and sets the environment to match.
 * choose_render_path() takes the first source that settles it: the option, the program's variable,
 * LIBGL_ALWAYS_SOFTWARE, then a probe of the render nodes. apply_render_path() acts on the result,
 * and only a software choice changes anything.
 */
#include "varnholt_gui/render_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace varnholt::gui {

namespace {

// Kernel DRM drivers with render nodes that draw nothing themselves: a GL
// context on them is Mesa's software renderer anyway.
constexpr std::string_view software_drivers[] = {"vgem", "vkms"};

// The link's last component is the driver: a target ending in "drivers/vgem" gives "vgem". An
// unreadable link gives an empty name, which matches no software driver, so gpu_unusable() counts
// that node as a GPU.
std::string driver_of(const GpuProbe& probe, const std::string& node) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(probe.sys_drm / node / "device" / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

}  // namespace

const char* render_path_name(RenderPath path) { return path == RenderPath::software ? "software" : "gpu"; }

std::optional<std::string> gpu_unusable(const GpuProbe& probe) {
    std::error_code ec;
    std::vector<std::string> nodes;
    for (std::filesystem::directory_iterator it(probe.dri, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("renderD")) {
            nodes.push_back(name);
        }
    }
    if (nodes.empty()) {
        return fmt::format("no GPU render node in {}", probe.dri.string());
    }
    // Directory order is unspecified; sorting keeps the reason text the same from run to run.
    std::sort(nodes.begin(), nodes.end());
    bool any_openable = false;
    std::vector<std::string> software;
    for (const auto& node : nodes) {
        // Opening the node tests what matters, that this user can use it; a node that exists but
        // refuses is passed over.
        const int fd = ::open((probe.dri / node).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ::close(fd);
        any_openable = true;
        const std::string driver = driver_of(probe, node);
        if (std::find(std::begin(software_drivers), std::end(software_drivers), driver) == std::end(software_drivers)) {
            return std::nullopt;
        }
        software.push_back(fmt::format("{} ({})", node, driver));
    }
    if (!any_openable) {
        return fmt::format("no GPU render node in {} can be opened", probe.dri.string());
    }
    return fmt::format("only software render nodes: {}", fmt::join(software, ", "));
}

RenderChoice choose_render_path(RenderPath option, const char* variable_value, const char* libgl_always_software,
                                const GpuProbe& probe) {
    RenderChoice choice;
    if (option != RenderPath::automatic) {
        choice.path = option;
        choice.reason = "--render-path";
        return choice;
    }
    // An empty variable counts as unset, and one that parses as automatic falls through silently.
    // An unknown value only adds a warning, which stays in the result whatever is chosen below.
    if (variable_value != nullptr && *variable_value != '\0') {
        if (const auto parsed = parse_render_path(variable_value)) {
            if (*parsed != RenderPath::automatic) {
                choice.path = *parsed;
                choice.reason = render_path_variable;
                return choice;
            }
        } else {
            choice.warning = fmt::format("{}={} is not auto, gpu or software; choosing automatically",
                                         render_path_variable, variable_value);
        }
    }
    if (libgl_always_software != nullptr && std::string_view(libgl_always_software) == "1") {
        choice.path = RenderPath::software;
        choice.reason = "LIBGL_ALWAYS_SOFTWARE=1";
        return choice;
    }
    if (auto why = gpu_unusable(probe)) {
        choice.path = RenderPath::software;
        choice.reason = std::move(*why);
        return choice;
    }
    choice.path = RenderPath::gpu;
    choice.reason = "a GPU render node is available";
    return choice;
}

void apply_render_path(const RenderChoice& choice) {
    // Must run before WebKit and Mesa read their environment. The final 0 in the setenv calls
    // keeps a value the user has already set.
    if (choice.path != RenderPath::software) {
        return;
    }
    // Shared-memory buffers instead of DMA-BUF, and Mesa's software GL picked
    // at once rather than after probing for hardware.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
}

}  // namespace varnholt::gui

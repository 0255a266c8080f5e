/*
 * Checks how the render path is picked and then put into effect. Detection runs against a
 * throwaway folder tree that imitates the device and driver folders, so the results don't depend
 * on the machine's own GPU. The option, the variable and the software GL setting are passed to
 * choose_render_path as arguments, which lets a table of cases cover their precedence without
 * touching the environment. Only the last test changes real environment variables, through
 * apply_render_path, and it unsets them when done.
 */
#include "varnholt_gui/render_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using namespace varnholt;
using namespace varnholt::gui;
namespace fs = std::filesystem;

// A /dev/dri and a /sys/class/drm of render nodes with the given kernel drivers.
using Nodes = std::vector<std::pair<std::string, std::string>>;  // render node, kernel driver

class FakeDrm {
public:
    explicit FakeDrm(const Nodes& nodes) {
        fs::create_directories(root_ / "dev" / "dri");
        fs::create_directories(root_ / "sys");
        std::ofstream(root_ / "dev" / "dri" / "card0").put('\n');  // a card node is no render node
        for (const auto& [node, driver] : nodes) {
            std::ofstream(root_ / "dev" / "dri" / node).put('\n');
            fs::create_directories(root_ / "sys" / node / "device");
            // The link's target under "drivers" is never created, so the driver's name can come
            // only from the link itself: for renderD128 with vgem it ends in "drivers/vgem".
            fs::create_directory_symlink(root_ / "drivers" / driver, root_ / "sys" / node / "device" / "driver");
        }
    }
    [[nodiscard]] GpuProbe probe() const { return {root_ / "dev" / "dri", root_ / "sys"}; }

private:
    varnholt::testing::TempDir temp_{"varnholt-drm"};
    // Initialised from temp_, so it must stay declared after it: members are built in declaration
    // order.
    const fs::path root_ = temp_.path;
};

TEST(RenderPath, DetectionFromRenderNodes) {
    struct Case {
        const char* name;
        Nodes nodes;
        RenderPath expected;
        // Only a part of the reason, matched with find, so the rest of the wording may change
        // freely.
        std::string reason_part;
    };
    const std::vector<Case> cases = {
        {"no render node (a VM, Xvfb without a GPU)", {}, RenderPath::software, "no GPU render node"},
        {"a GPU", {{"renderD128", "i915"}}, RenderPath::gpu, "available"},
        {"only a virtual GEM device", {{"renderD128", "vgem"}}, RenderPath::software, "renderD128 (vgem)"},
        {"a virtual device and a GPU", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, RenderPath::gpu,
         "available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDrm drm(c.nodes);
        // With the option automatic and both settings null, the nodes alone decide. vgem on
        // renderD128 gives software, but adding amdgpu on renderD129 gives gpu, so one virtual
        // device must not end the search.
        const auto choice = choose_render_path(RenderPath::automatic, nullptr, nullptr, drm.probe());
        EXPECT_EQ(choice.path, c.expected);
        EXPECT_NE(choice.reason.find(c.reason_part), std::string::npos) << choice.reason;
        EXPECT_EQ(choice.warning, "");
    }
    // No /dev/dri at all.
    const auto missing = choose_render_path(RenderPath::automatic, nullptr, nullptr, {"/nonexistent/dri", "/nonexistent/drm"});
    // A missing folder counts as having no GPU and leads to software rendering.
    EXPECT_EQ(missing.path, RenderPath::software);
}

TEST(RenderPath, OptionThenVariableThenDetection) {
    FakeDrm gpu(Nodes{{"renderD128", "i915"}});
    FakeDrm none(Nodes{});
    struct Case {
        const char* name;
        RenderPath option;
        const char* variable;
        const char* libgl_software;
        // A reference, so both fake trees must be declared before the table and outlive it.
        const FakeDrm& drm;
        RenderPath expected;
        bool warns;
    };
    // Each row sets a stronger source against a weaker one: option gpu wins over variable
    // "software" even with no render node, while "fast" is warned about and falls through to
    // detection, which finds i915.
    const std::vector<Case> cases = {
        {"option software over a GPU", RenderPath::software, nullptr, nullptr, gpu, RenderPath::software, false},
        {"option gpu over the variable", RenderPath::gpu, "software", nullptr, none, RenderPath::gpu, false},
        {"variable software over a GPU", RenderPath::automatic, "software", nullptr, gpu, RenderPath::software, false},
        {"variable gpu without one", RenderPath::automatic, "gpu", nullptr, none, RenderPath::gpu, false},
        {"variable auto detects", RenderPath::automatic, "auto", nullptr, none, RenderPath::software, false},
        {"empty variable detects", RenderPath::automatic, "", nullptr, gpu, RenderPath::gpu, false},
        {"bad variable warns and detects", RenderPath::automatic, "fast", nullptr, gpu, RenderPath::gpu, true},
        {"software GL forced by the user", RenderPath::automatic, nullptr, "1", gpu, RenderPath::software, false},
        {"software GL not forced", RenderPath::automatic, nullptr, "0", gpu, RenderPath::gpu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = choose_render_path(c.option, c.variable, c.libgl_software, c.drm.probe());
        EXPECT_EQ(choice.path, c.expected);
        EXPECT_EQ(!choice.warning.empty(), c.warns) << choice.warning;
        EXPECT_FALSE(choice.reason.empty());
    }
}

TEST(RenderPath, SoftwareSetsWebKitsVariablesUnlessTheUserDid) {
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
    // The gpu call comes first, while the WebKit variable is still unset; after the software call
    // it would be "1" and this check would prove nothing.
    apply_render_path({RenderPath::gpu, "test", ""});
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
    apply_render_path({RenderPath::software, "test", ""});
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
    EXPECT_STREQ(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "0");  // the user's own setting stays
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace

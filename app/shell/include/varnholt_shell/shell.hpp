#pragma once
// The window shell: one GTK 3 window holding a WebKitGTK web view on the page
// embedded in the program. No GTK type appears here; the back end sees the
// shell only through gui::AppHandle.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnholt/result.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_shell/pending_events.hpp"

namespace varnholt::shell {

// Shown in the start-up line and in fatal start-up errors.
inline constexpr std::string_view shell_name = "GTK 3 / WebKitGTK 4.1";

struct WindowConfig {
    std::string label{gui::main_window};
    std::string title = "Varnholt";
    int width = 760;
    int height = 450;
    int min_width = 500;
    int min_height = 300;
    std::string entry = "index.html";
};

struct Config {
    std::string product_name = "Varnholt";
    // Also the program class (WM_CLASS) and the name of the .desktop file.
    std::string app_id = "io.varnholt.Varnholt";
    WindowConfig window;
    std::string content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
    // Events that may reach the page up to `event_hold` late. Each page call
    // makes the page lay out and repaint, and the repaint is copied into the
    // window, so a stream of them (trades) rides along with the next other
    // event (the ladder's, ten a second) instead of making calls of its own.
    // Every other event goes at once and takes everything queued with it, in order.
    std::vector<std::string> held_events;
    std::chrono::milliseconds event_hold{100};
    // What of the events is kept while the page is down (loading, or its web
    // process gone), so the queue stays bounded until a new page takes it.
    PendingEventsPolicy page_down_events;
};

// The one answer to one page call: the JSON text of the result, or the error
// text the page's promise rejects with. Callable from any thread; later calls
// after the first are ignored.
using Reply = std::function<void(Result<std::string>)>;

// A page call as the bridge script sends it: the JSON text of
// [command name, argument object]. Called on the GTK thread; must hand the
// work to the runtime and return at once.
using InvokeHandler = std::function<void(const gui::AppHandle& app, std::string call_json, Reply reply)>;

// Called once on the GTK thread after the window exists and before the page is
// loaded, so before any page call can arrive.
using SetupHook = std::function<void(const gui::AppHandle& app)>;

// Ends the closing the close hook was given: any thread. `last_step` runs on
// the GTK thread, then the window is destroyed and the main loop ends.
using FinishClose = std::function<void(std::function<void()> last_step)>;

// Called once on the GTK thread when the window is asked to close (the window
// system's close control, close_window) or is destroyed from outside. The
// window is hidden at once, but the main loop runs on (window calls still get
// their answers) until `finish` is called. Without a close hook the window
// closes and the loop ends at once.
using CloseHook = std::function<void(const gui::AppHandle& app, FinishClose finish)>;

class Application {
public:
    // Main thread. Fails when GTK cannot start (no display) or the embedded
    // resources are missing.
    static Result<std::unique_ptr<Application>> create(Config config, InvokeHandler invoke, SetupHook setup,
                                                       CloseHook on_close = {});

    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Any thread. A handle may outlive the Application: events to it are
    // dropped and window calls fail with "the window is gone".
    [[nodiscard]] gui::AppHandle handle() const;

    // Main thread: calls the setup hook, shows the window on the page and runs
    // the GTK main loop until the window is closed (and, with a close hook,
    // until the hook has finished the closing).
    void run();

    struct Impl;

private:
    explicit Application(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Routes GLib's structured log (GTK, WebKit, GLib itself) into our logger,
// one target per log domain, INFO and above. Call once, before GTK starts.
void install_glib_log_bridge();

}  // namespace varnholt::shell

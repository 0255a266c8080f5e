// The window and its web view. Everything here runs on the GTK (main) thread;
// the AppShell calls hop there from the runtime and never wait for it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asset_scheme.hpp"
#include "bridge.hpp"
#include "event_delivery.hpp"
#include "gtk_ptr.hpp"
#include "main_thread.hpp"
#include "resources.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt_shell/shell.hpp"

namespace varnholt::shell {

// Shared by the window and every handle to it, since a handle can outlive the
// window (a task still holds one while the program ends) and must then find
// it gone.
struct WindowLink {
    std::mutex mutex;
    // Guarded by `mutex` for readers on other threads; written on the GTK
    // thread only, so GTK-thread readers need no lock.
    Application::Impl* impl = nullptr;
};

struct Application::Impl {
    Config config;
    InvokeHandler invoke;
    SetupHook setup;
    CloseHook on_close;
    PageCall page_call;  // what the bridge calls: `invoke` with this window's handle
    std::shared_ptr<WindowLink> link = std::make_shared<WindowLink>();
    std::optional<gui::AppHandle> handle;

    GtkWidget* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    std::unique_ptr<EventDelivery> events;
    std::deque<gint64> crash_reloads;  // monotonic µs of the recent reloads after a crash
    bool loop_running = false;
    bool closing = false;  // the close hook has been called
    int extra_width = 0;   // pixels the window was widened by for a pane beside the others

    Impl() { link->impl = this; }
    ~Impl() {
        std::lock_guard lock(link->mutex);
        link->impl = nullptr;
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

namespace {

using Impl = Application::Impl;

// GTK thread.
Result<void> with_window(const WindowLink& link, std::string_view label,
                         const std::function<void(GtkWindow*)>& action) {
    const Impl* impl = link.impl;
    if (impl == nullptr || label != impl->config.window.label || impl->window == nullptr) {
        return Error{"window `" + std::string(label) + "` not found"};
    }
    action(GTK_WINDOW(impl->window));
    return {};
}

class ShellApp final : public gui::AppShell {
public:
    explicit ShellApp(std::shared_ptr<WindowLink> link) : link_(std::move(link)) {}

    void emit(std::string_view event, std::string json) override {
        std::lock_guard lock(link_->mutex);
        if (link_->impl != nullptr) {
            link_->impl->events->emit(event, std::move(json));
        }
    }

    void emit_together(std::vector<std::pair<std::string_view, std::string>> events) override {
        std::lock_guard lock(link_->mutex);
        if (link_->impl != nullptr) {
            link_->impl->events->emit_together(std::move(events));
        }
    }

    boost::asio::awaitable<Result<void>> set_title(std::string label, std::string title) override {
        return main_thread::call([link = link_, label = std::move(label), title = std::move(title)]() -> Result<void> {
            if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr)) {
                return Error{"the window title is not UTF-8"};
            }
            return with_window(*link, label, [&](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
        });
    }

    boost::asio::awaitable<Result<void>> set_always_on_top(std::string label, bool enabled) override {
        return main_thread::call([link = link_, label = std::move(label), enabled] {
            return with_window(*link, label, [&](GtkWindow* w) { gtk_window_set_keep_above(w, enabled); });
        });
    }

    boost::asio::awaitable<Result<void>> set_extra_width(std::string label, int extra_width) override {
        return main_thread::call([link = link_, label = std::move(label), extra_width] {
            return with_window(*link, label, [&](GtkWindow* w) {
                // By the change only, so a size the trader gave the window meanwhile stays.
                const int change = extra_width - link->impl->extra_width;
                link->impl->extra_width = extra_width;
                if (change == 0) return;
                int width = 0;
                int height = 0;
                gtk_window_get_size(w, &width, &height);
                gtk_window_resize(w, std::max(1, width + change), height);
            });
        });
    }

    boost::asio::awaitable<Result<void>> close_window(std::string label) override {
        // Closing like the window system's close button: delete-event, and from there the close hook.
        return main_thread::call([link = link_, label = std::move(label)] {
            return with_window(*link, label, [](GtkWindow* w) { gtk_window_close(w); });
        });
    }

private:
    std::shared_ptr<WindowLink> link_;
};

// After a crash the page is loaded afresh; a page that crashes over and over is
// left blank rather than reloaded in a loop.
constexpr std::size_t max_crash_reloads = 5;
constexpr gint64 crash_reload_window_us = 60'000'000;

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
            // A reload (or a step back in history) would lose what the page holds
            // alone: time and sales, the LULD band. The shell's own reload after a
            // crash is a plain load and passes.
            if (kind == WEBKIT_NAVIGATION_TYPE_RELOAD || kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
                kind == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
                log::gui().info("page reload refused");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (is_own_origin(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::gui().warn("navigation refused: {}", uri != nullptr ? uri : "");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            log::gui().warn("new window refused");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// No page may open a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// No browser menu (Back, Forward, Reload, Inspect…): the page is the whole
// user interface.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        impl->events->set_page_ready(false);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        impl->events->set_page_ready(true);
    }
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        default:
            return "terminated";
    }
}

// The back end goes on without the page; a fresh page asks it for its state
// (get_state, get_view_state) as at start.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Nothing more can reach the old page; events wait for the new one.
    impl->events->set_page_ready(false);
    if (impl->window == nullptr || impl->closing) {
        log::gui().info("the web view's process ended ({}) while the window closes", termination_text(reason));
        return;
    }
    const gint64 now = g_get_monotonic_time();
    auto& reloads = impl->crash_reloads;
    while (!reloads.empty() && now - reloads.front() > crash_reload_window_us) {
        reloads.pop_front();
    }
    if (reloads.size() >= max_crash_reloads) {
        log::gui().error(
            "the web view's process ended ({}) again: {} reloads within a minute, the page is not reloaded and "
            "events to it are dropped",
            termination_text(reason), reloads.size());
        impl->events->abandon_page();
        return;
    }
    reloads.push_back(now);
    log::gui().warn("the web view's process ended ({}); reloading the page", termination_text(reason));
    webkit_web_view_load_uri(view, asset_uri(impl->config.window.entry).c_str());
}

// GTK thread; the closing asked for is over: the window goes, and with it the loop.
void finish_close(WindowLink& link) {
    Impl* impl = link.impl;
    if (impl == nullptr) {
        return;
    }
    if (impl->window != nullptr) {
        gtk_widget_destroy(impl->window);  // on_destroy ends the loop
    } else if (impl->loop_running) {
        gtk_main_quit();
    }
}

void start_close(Impl& impl) {
    impl.closing = true;
    impl.on_close(*impl.handle, [link = impl.link](std::function<void()> last_step) {
        main_thread::post([link, last_step = std::move(last_step)] {
            if (last_step) {
                last_step();
            }
            finish_close(*link);
        });
    });
}

// The window system's close control and gtk_window_close (close_window) come
// here. With a close hook the window only hides: it goes once the hook has
// stopped the back end.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->on_close) {
        return FALSE;
    }
    if (!impl->closing) {
        gtk_widget_hide(widget);
        start_close(*impl);
    }
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->view = nullptr;
    // A window destroyed from outside (its X window gone) never asked to close:
    // the back end is stopped all the same before the loop ends.
    if (impl->on_close && !impl->closing && impl->loop_running) {
        start_close(*impl);
        return;
    }
    if (impl->loop_running) {
        gtk_main_quit();
    }
}

void set_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (const char* name : {resources::icon_32, resources::icon_128, resources::icon_256}) {
        GError* raw_error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(name, &raw_error);
        GErrorPtr error(raw_error);
        if (pixbuf != nullptr) {
            icons = g_list_append(icons, pixbuf);
        } else {
            log::gui().warn("icon {} not loaded: {}", name, error ? error->message : "");
        }
    }
    gtk_window_set_default_icon_list(icons);
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

}  // namespace

Result<std::unique_ptr<Application>> Application::create(Config config, InvokeHandler invoke, SetupHook setup,
                                                         CloseHook on_close) {
    main_thread::adopt_current_thread();
    g_set_prgname(config.app_id.c_str());
    g_set_application_name(config.product_name.c_str());
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        return Error{"cannot open the display"};
    }
    gdk_set_program_class(config.app_id.c_str());
    varnholt_resources_register_resource();

    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->invoke = std::move(invoke);
    impl->setup = std::move(setup);
    impl->on_close = std::move(on_close);
    impl->handle.emplace(std::make_shared<ShellApp>(impl->link));
    impl->page_call = [impl = impl.get()](std::string call_json, Reply reply) {
        impl->invoke(*impl->handle, std::move(call_json), std::move(reply));
    };
    const WindowConfig& wc = impl->config.window;

    // Ephemeral: nothing of the page (cache, storage, cookies) is written to disk.
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    // One local page, never navigated away from: the smallest caches will do.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_asset_scheme(context.get(), impl->config.content_security_policy);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    install_bridge(content.get(), &impl->page_call);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), "settings", settings,
                                              nullptr));
    g_object_unref(settings);
    impl->view = view;
    impl->events = std::make_unique<EventDelivery>(view, impl->config.held_events, impl->config.event_hold,
                                                   impl->config.page_down_events);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl->window = window;
    gtk_widget_set_name(window, wc.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.min_width, wc.min_height);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(window), TRUE);
    set_icons(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl.get());

    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Application::~Application() {
    if (impl_ && impl_->window != nullptr) {
        gtk_widget_destroy(impl_->window);
    }
}

gui::AppHandle Application::handle() const { return *impl_->handle; }

void Application::run() {
    if (impl_->setup) {
        impl_->setup(*impl_->handle);
    }
    webkit_web_view_load_uri(impl_->view, asset_uri(impl_->config.window.entry).c_str());
    gtk_widget_show_all(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
    impl_->loop_running = true;
    gtk_main();
    impl_->loop_running = false;
    main_thread::mark_stopped();
}

}  // namespace varnholt::shell

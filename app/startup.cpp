#include "startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "close_signals.hpp"
#include "varnholt/async/runtime.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt_gui/commands.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/log.hpp"
#include "varnholt_gui/render_path.hpp"
#include "varnholt_gui/session.hpp"
#include "varnholt_shell/desktop_alerts.hpp"
#include "varnholt_shell/shell.hpp"

namespace varnholt::gui {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Stopping the session waits for a session start in progress (its handshake,
// the company lookup) and for TWS to close the socket; past this the window
// closes without waiting further, and the process end closes what is left.
constexpr auto close_limit = std::chrono::seconds(5);

[[noreturn]] void fatal(const std::string& message) {
    log::gui().critical("{}", message);
    spdlog::shutdown();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

asio::awaitable<void> run_page_call(AppHandle app, SharedState state, std::string call, shell::Reply answer) {
    Result<std::string> result = Error{"command failed"};
    try {
        result = co_await dispatch_call(std::move(app), std::move(state), std::move(call));
    } catch (const std::exception& e) {
        result = Error{e.what()};
    }
    answer(std::move(result));
}

// Runtime: the window is closing. The back end stops in order, bounded by
// close_limit, and then `done` lets the window go.
asio::awaitable<void> close_back_end(AppHandle app, SharedState state, std::function<void()> done) {
    if (state) {
        auto stopping = async::spawn(state->executor, shut_down(app, state));
        asio::steady_timer limit(co_await asio::this_coro::executor, close_limit);
        auto raced = co_await (stopping.join() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() == 1) {
            log::gui().warn("The session did not stop within {} s; closing without waiting for it",
                            std::chrono::seconds(close_limit).count());
        }
    }
    done();
}

// Runtime: a signal closes the window the way Ctrl+W does, by close_window.
asio::awaitable<void> close_on_signal(AppHandle app) {
    const Result<void> closed = co_await close_window_command(std::move(app));
    if (!closed) {
        log::gui().warn("The window did not close on the signal: {}", closed.error());
    }
}

// Main thread: the window, the runtime it hands its work to, and the shared
// state; returns once the window has closed and the runtime has stopped.
void run_window(const CommandLine& command_line) {
    // Commands, sessions and the LULD feed run here; the main thread is the GTK loop's.
    async::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    const auto executor = runtime.executor();

    // The managed state: written once by the setup hook before the page is
    // loaded, read by every page call after it; both on the GTK thread.
    SharedState state;
    bool closing = false;  // GTK thread

    shell::InvokeHandler invoke = [executor, &state, &closing](const AppHandle& app, std::string call_json,
                                                               shell::Reply reply) {
        if (closing) {
            reply(Error{"the window is closing"});
            return;
        }
        async::spawn_detached(executor, run_page_call(app, state, std::move(call_json), std::move(reply)));
    };
    // Notifications and sounds on a thread of their own; it outlives the state that uses it.
    const std::shared_ptr<AlertSink> desktop_alerts = shell::make_desktop_alerts("Varnholt", "io.varnholt.Varnholt");
    shell::SetupHook setup = [executor, &command_line, &state, desktop_alerts](const AppHandle& app) {
        setup_app(app, executor, command_line, state, desktop_alerts);
    };
    // The runtime is joined on the GTK thread, after the back end has stopped
    // and before the window goes; no runtime thread ever waits for the GTK thread.
    shell::CloseHook on_close = [executor, &state, &closing, &runtime](const AppHandle& app,
                                                                       shell::FinishClose finish) {
        closing = true;
        log::gui().info("Window closed; stopping the session");
        std::function<void()> done = [finish = std::move(finish), &runtime] {
            finish([&runtime] { runtime.stop(); });
        };
        async::spawn_detached(executor, close_back_end(app, state, std::move(done)));
    };

    shell::Config config;  // named: g++ 12 misreports an uninitialised string in a temporary here
    config.held_events = {events::trade_update};
    // While the page is down a new page needs only the latest state and the newest trades.
    config.page_down_events.latest_only = {events::depth_update,          events::flow_update,
                                           events::connection_status,     events::company_info,
                                           events::luld_update,           events::luld_connection_status,
                                           events::tws_status,            events::trading_status,
                                           events::recording_status,      events::alert_levels};
    config.page_down_events.newest_only = {events::trade_update};
    config.page_down_events.newest_kept = 200;
    // A page that comes back asks for the map's history itself.
    // Alerts too: get_view_state gives a new page the latest ones.
    config.page_down_events.dropped_while_down = {events::map_column, events::alert};
    auto application =
        shell::Application::create(std::move(config), std::move(invoke), std::move(setup), std::move(on_close));
    if (!application) {
        fatal(fmt::format("error while running {} application: {}", shell::shell_name, application.error()));
    }
    {
        CloseSignals signals([executor, app = (*application)->handle()] {
            async::spawn_detached(executor, close_on_signal(app));
        }, [&closing] { return closing; });
        (*application)->run();
    }
    // The runtime has stopped (or the window went without a close hook call);
    // stopping again is harmless and runs what was left ready.
    runtime.stop();
}

}  // namespace

void setup_app(const AppHandle& app, const boost::asio::any_io_executor& executor, const CommandLine& command_line,
               SharedState& registered, std::shared_ptr<AlertSink> alerts) {
    const Args& args = command_line.args;
    if (!registered) {
        // The page asks for the notice once it can show it (get_view_state).
        registered = std::make_shared<AppState>(executor, args, ignored_command_line_text(command_line));
        registered->alerts.set_sink(std::move(alerts));
        registered->recording->on_status([app](const RecordingStatusPayload& status) {
            app->emit(events::recording_status, to_text(status));
        });
        if (!args.record.empty()) {
            registered->recording->start(args.symbol.value_or(""));
        }
    }
    start_auto_connect(app, registered, args.symbol);
}

void run(int argc, const char* const* argv) {
    // --help and --version answer on standard output and end: no log, no window.
    const CommandLine command_line = parse_args(argc, argv);
    if (command_line.request != CommandLineRequest::run) {
        std::fputs(command_line.output.c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    if (!log::install(log::options_from_environment())) {
        std::fprintf(stderr, "Unable to install global subscriber\n");
        std::exit(1);
    }
    // Lines no module owns (a background task that failed) are the program's.
    log::set_program_target(log::gui_target);
    shell::install_glib_log_bridge();

    const Args& args = command_line.args;
    log::gui().info("Starting Varnholt GUI ({})", shell::shell_name);
    if (const auto ignored = ignored_command_line_text(command_line); !ignored.empty()) {
        log::gui().warn("{}", ignored);
    }
    // Before GTK starts and before any thread exists: setenv is not thread-safe.
    const RenderChoice render =
        choose_render_path(args.render_path, std::getenv(render_path_variable), std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    if (!render.warning.empty()) {
        log::gui().warn("{}", render.warning);
    }
    apply_render_path(render);
    log::gui().info("Rendering path: {} ({})", render_path_name(render.path), render.reason);
    run_window(command_line);
    log::gui().info("Varnholt GUI stopped");
    std::fflush(stdout);
}

}  // namespace varnholt::gui

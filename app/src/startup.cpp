#include "varnholt_gui/startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "varnholt/async/runtime.hpp"
#include "varnholt/async/task.hpp"
#include "varnholt/log.hpp"
#include "varnholt_gui/commands.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/session.hpp"
#include "varnholt_shell/shell.hpp"

namespace varnholt::gui {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    log::gui().critical("{}", message);
    spdlog::shutdown();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The process ends with the window: no session is stopped and nothing is
// saved, so the runtime's threads are not joined either (one of them may be
// waiting for an answer from the GTK thread that will never come).
[[noreturn]] void end_process() {
    spdlog::shutdown();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

void setup_app(const AppHandle& app, const boost::asio::any_io_executor& executor, const Args& args,
               SharedState& registered) {
    if (!registered) {
        registered = std::make_shared<AppState>(executor, args);
    }
    start_auto_connect(app, registered, args.symbol);
}

void run(int argc, const char* const* argv) {
    if (!log::install(log::options_from_environment())) {
        std::fprintf(stderr, "Unable to install global subscriber\n");
        std::exit(1);
    }
    shell::install_glib_log_bridge();

    const Args args = parse_args(argc, argv);
    log::gui().info("Starting Varnholt GUI ({})", shell::shell_name);

    // Commands, sessions and the LULD feed run here; the main thread is the GTK loop's.
    static async::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    const auto executor = runtime.executor();

    // The managed state: written once by the setup hook before the page is
    // loaded, read by every page call after it; both on the GTK thread.
    static SharedState state;
    static AppHandle app;

    shell::InvokeHandler invoke = [executor](std::string call_json, shell::Reply reply) {
        async::spawn_detached(executor, [](AppHandle app_handle, SharedState shared, std::string call,
                                           shell::Reply answer) -> boost::asio::awaitable<void> {
            Result<std::string> result = Error{"command failed"};
            try {
                result = co_await dispatch_call(std::move(app_handle), std::move(shared), std::move(call));
            } catch (const std::exception& e) {
                result = Error{e.what()};
            }
            answer(std::move(result));
        }(app, state, std::move(call_json), std::move(reply)));
    };
    shell::SetupHook setup = [executor, args](const AppHandle& handle) {
        app = handle;
        setup_app(handle, executor, args, state);
    };

    shell::Config config;  // named: g++ 12 misreports an uninitialised string in a temporary here
    config.held_events = {events::trade_update};
    auto application = shell::Application::create(std::move(config), std::move(invoke), std::move(setup));
    if (!application) {
        fatal(fmt::format("error while running {} application: {}", shell::shell_name, application.error()));
    }
    (*application)->run();
    end_process();
}

}  // namespace varnholt::gui

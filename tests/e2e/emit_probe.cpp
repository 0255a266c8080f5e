// A small program around the real shell for end-to-end tests of event
// delivery: the page calls `emit` with {event, count}; a runtime thread then
// emits that many events, payload {"seq": i}, as fast as it can, and the call
// resolves with the count once all are handed to the shell. With `then`, one
// event of that name follows at once. Events named "probe-held" are held as
// the program holds its trades. Nothing here is part of the product.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "varnholt/async/runtime.hpp"
#include "varnholt/log.hpp"
#include "varnholt_shell/shell.hpp"

int main() {
    using namespace varnholt;
    log::install(log::options_from_environment());
    shell::install_glib_log_bridge();
    async::Runtime runtime(2);

    shell::InvokeHandler invoke = [&runtime](const gui::AppHandle& app, std::string call_json, shell::Reply reply) {
        boost::asio::post(runtime.executor(), [app, call_json = std::move(call_json), reply = std::move(reply)] {
            const auto call = nlohmann::json::parse(call_json, nullptr, false);
            if (call.is_discarded() || !call.is_array() || call.size() != 2 || call[0] != "emit") {
                reply(Error{"Command not found"});
                return;
            }
            const auto& args = call[1];
            const std::string event = args.value("event", std::string("probe"));
            const std::uint64_t count = args.value("count", std::uint64_t{1});
            for (std::uint64_t i = 0; i < count; ++i) {
                app->emit(event, nlohmann::json{{"seq", i}}.dump());
            }
            if (const auto then = args.find("then"); then != args.end() && then->is_string()) {
                app->emit(then->get<std::string>(), nlohmann::json{{"seq", 0}}.dump());
            }
            reply(std::to_string(count));
        });
    };
    shell::Config config;
    config.held_events = {"probe-held"};
    auto application = shell::Application::create(std::move(config), std::move(invoke), {});
    if (!application) {
        std::fprintf(stderr, "%s\n", application.error().c_str());
        return 1;
    }
    (*application)->run();
    runtime.stop();
    std::fflush(stdout);
    return 0;
}

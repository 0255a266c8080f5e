#include "varnholt_gui/luld.hpp"

#include <memory>
#include <string>
#include <utility>

#include "varnholt/async/task.hpp"
#include "varnholt_gui/contract.hpp"
#include "varnholt_gui/log.hpp"

namespace varnholt::gui {

namespace asio = boost::asio;

namespace {

template <class Payload>
void emit(const AppHandle& app, const char* event, const Payload& payload) {
    // A failed emission is the page's loss, never the feed's.
    try {
        app->emit(event, to_text(payload));
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<void> luld_background(AppHandle app, std::string url, std::string symbol,
                                      async::WatchReceiver<bool> stop, luld::FeedTiming timing,
                                      LuldMessageTap on_message, LuldBandTap on_band) {
    luld::FeedHandlers handlers;
    handlers.band = [app, on_band](const luld::Band& band) {
        if (on_band) on_band(band);
        emit(app, events::luld_update, band);
    };
    handlers.connection = [app, on_band](bool connected) {
        if (!connected && on_band) on_band(std::nullopt);
        emit(app, events::luld_connection_status, LuldConnectionStatusPayload{connected});
    };
    handlers.message = std::move(on_message);
    return luld::run_feed(std::move(url), std::move(symbol), std::move(stop), std::move(handlers), log::gui(),
                          timing);
}

// A plain function: GCC 12 mis-destroys braced temporaries in coroutine bodies.
void emit_luld_disconnected(const AppHandle& app) {
    app->emit(events::luld_connection_status, to_text(LuldConnectionStatusPayload{false}));
}

namespace {

// The feed's messages also go to the recording; the task holds no strong reference to the state.
LuldMessageTap luld_recording_tap(const SharedState& state) {
    return [recording = std::weak_ptr<SessionRecording>(state->recording)](std::string_view text) {
        if (auto r = recording.lock()) r->luld_message(text);
    };
}

// The shell as the feed task sees it: every luld-connection-status it emits is
// also kept in the state (luld_connected); everything else passes through.
class FeedStatusRecorder final : public AppShell {
public:
    FeedStatusRecorder(AppHandle inner, const SharedState& state) : inner_(std::move(inner)), state_(state) {}

    void emit(std::string_view event, std::string json) override {
        keep_status(event, json);
        inner_->emit(event, std::move(json));
    }
    void emit_together(std::vector<std::pair<std::string_view, std::string>> events) override {
        for (const auto& [event, json] : events) keep_status(event, json);
        inner_->emit_together(std::move(events));
    }
    asio::awaitable<Result<void>> set_title(std::string label, std::string title) override {
        return inner_->set_title(std::move(label), std::move(title));
    }
    asio::awaitable<Result<void>> set_always_on_top(std::string label, bool enabled) override {
        return inner_->set_always_on_top(std::move(label), enabled);
    }
    asio::awaitable<Result<void>> set_extra_width(std::string label, int extra_width) override {
        return inner_->set_extra_width(std::move(label), extra_width);
    }
    asio::awaitable<Result<void>> close_window(std::string label) override {
        return inner_->close_window(std::move(label));
    }

private:
    void keep_status(std::string_view event, const std::string& json) const {
        if (event == events::luld_connection_status) {
            if (auto s = state_.lock()) {
                s->luld_connected.store(json == to_text(LuldConnectionStatusPayload{true}));
            }
        }
    }

    AppHandle inner_;
    std::weak_ptr<AppState> state_;  // the task must not keep the state alive
};

// The band the page shows also marks the map's columns; the task holds no
// strong reference to the state.
LuldBandTap map_band_tap(const SharedState& state) {
    return [weak = std::weak_ptr<AppState>(state)](const std::optional<luld::Band>& band) {
        if (auto s = weak.lock()) {
            s->map.set_band(band ? std::optional(std::pair(band->limit_down, band->limit_up)) : std::nullopt);
            s->alerts.on_band(band ? std::optional(alerts::BandLimits{band->limit_down, band->limit_up}) : std::nullopt);
        }
    };
}

}  // namespace

asio::awaitable<void> start_luld_task(AppHandle app, SharedState state, std::string symbol) {
    auto [tx, rx] = async::make_watch<bool>(state->executor, false);
    {
        auto sender = co_await state->luld_shutdown_tx.lock();
        // Replacing an old sender drops it, which closes that task's signal.
        *sender = std::move(tx);
    }
    std::string url = state->config.luld_ws_url;
    // The state keeps whether the feed is up, for a page that loads while it runs.
    AppHandle feed_app(std::make_shared<FeedStatusRecorder>(std::move(app), state));
    auto handle = async::spawn(state->executor,
                               luld_background(std::move(feed_app), std::move(url), std::move(symbol), std::move(rx),
                                               luld::FeedTiming{}, luld_recording_tap(state), map_band_tap(state)));
    {
        auto task = co_await state->luld_task.lock();
        // An old handle is let go without cancelling its task.
        *task = std::move(handle);
    }
}

asio::awaitable<bool> stop_luld_task(SharedState state) {
    {
        auto sender = co_await state->luld_shutdown_tx.lock();
        if (sender->has_value()) {
            (*sender)->send(true);
            sender->reset();
        }
    }
    // Held until the task has ended; the task never takes this lock.
    auto task = co_await state->luld_task.lock();
    if (!task->has_value()) {
        co_return false;
    }
    const async::TaskHandle handle = std::move(**task);
    task->reset();
    handle.abort();
    co_await handle.join();
    state->luld_connected.store(false);
    state->map.set_band(std::nullopt);  // a cancelled feed says nothing itself
    state->alerts.on_band(std::nullopt);
    co_return true;
}

}  // namespace varnholt::gui

// The commands of the alerts: a price level toggled from the ladder, and the Sound box.
#include "varnholt_gui/commands.hpp"

namespace varnholt::gui {

boost::asio::awaitable<Result<AlertLevelsPayload>> toggle_price_alert_command(AppHandle app, SharedState state,
                                                                            double price) {
    // A level belongs to the symbol whose trades it waits for. Named values
    // only: GCC 12 mis-destroys temporaries around co_await.
    bool running = false;
    {
        auto connected = co_await state->connected.lock();
        running = *connected;
    }
    Result<AlertLevelsPayload> result = Error{"No running symbol to set a price alert for"};
    if (running) {
        result = state->alerts.toggle_level(app, price);
    }
    co_return result;
}

void set_sound_enabled_command(SharedState state, bool enabled) { state->alerts.set_sound_enabled(enabled); }

}  // namespace varnholt::gui

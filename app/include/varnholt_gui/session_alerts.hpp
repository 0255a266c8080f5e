#pragma once
// The alerts' share of the session: the rules (varnholt/alerts/rules.hpp) fed
// by the trade, LULD band, halt and connection paths, the throttle of one
// alert per kind a second, and their delivery: the `alert` event for the
// window's line and the desktop sink, with the Sound box's wish. A burst held
// by the throttle goes out when its second is up, from a timer of its own.
//
// Any runtime thread: one plain mutex guards it, held only for the rules' work
// and never across co_await or a delivery. A trade costs no allocation unless
// it fires an alert.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "varnholt/alerts/rules.hpp"
#include "varnholt/ibkr/link.hpp"
#include "varnholt/result.hpp"
#include "varnholt_gui/alert_sink.hpp"
#include "varnholt_gui/app_handle.hpp"
#include "varnholt_gui/contract.hpp"

namespace varnholt::gui {

class SessionAlerts {
public:
    // How many alerts a reloaded page gets back.
    static constexpr std::size_t recent_kept = 5;

    SessionAlerts(boost::asio::any_io_executor executor, alerts::RulesConfig config);

    // The desktop side (none: alerts reach the window only).
    void set_sink(std::shared_ptr<AlertSink> sink);
    // The Sound box, for the run (on at start).
    void set_sound_enabled(bool enabled);
    [[nodiscard]] bool sound_enabled() const;

    // A session starts for `symbol`: a new symbol clears the levels (alert-levels says so).
    void start_session(const AppHandle& app, const std::string& symbol);

    // Sets a level at `price`, or takes it away when it is set; alert-levels
    // goes to the page. Fails for a price that is not a positive finite number,
    // without a symbol, or with the most levels already set.
    Result<AlertLevelsPayload> toggle_level(const AppHandle& app, double price);
    [[nodiscard]] AlertLevelsPayload levels() const;
    // Newest first.
    [[nodiscard]] std::vector<AlertPayload> recent() const;

    // The trades task's batch, as it goes to the page.
    void on_trades(const AppHandle& app, const std::vector<ibkr::TradeMessage>& batch);
    // The LULD feed's band for the symbol (none: the feed is gone).
    void on_band(std::optional<alerts::BandLimits> band);
    // The halt started (`what` as the window names it) or ended.
    void on_halt(const AppHandle& app, bool halted, std::string_view what);
    // TWS's own link: down (amber) or back, with TWS's text.
    void on_tws_link(const AppHandle& app, bool down, std::string_view message);
    void on_connection_lost(const AppHandle& app, std::string_view reason);
    void on_connected(const AppHandle& app);

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace varnholt::gui

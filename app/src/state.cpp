/*
 * Builds the state that the session tasks and page calls share, with its starting values taken
 * from the arguments.
 */
#include "varnholt_gui/state.hpp"

namespace varnholt::gui {

// args is moved into config, so later members such as trade_flow, depth and alerts read config
// instead. Members are initialised in the order the class declares them, not in this list's order,
// so config must be declared before them.
AppState::AppState(const boost::asio::any_io_executor& ex, Args args, std::string command_line_notice_text)
    : executor(ex),
      config(std::move(args)),
      command_line_notice(std::move(command_line_notice_text)),
      book(ex, std::string{}),
      metrics(ex),
      trade_flow(ex, std::chrono::seconds(config.flow_window)),
      connected(ex, false),
      symbol(ex),
      company_info(ex),
      ibkr_rows(ex, config.ibkr_rows),
      depth(ex, config.depth),
      shutdown_tx(ex),
      depth_task(ex),
      trades_task(ex),
      rtvolume_task(ex),
      notice_task(ex),
      client(ex),
      total_volume(ex, 0.0),
      vwap(ex, 0.0),
      connect_lock(ex),
      stats_visible(ex, true),
      always_on_top(ex, false),
      luld_enabled(ex, config.luld_enabled),
      luld_shutdown_tx(ex),
      luld_task(ex),
      map(std::chrono::minutes(config.map_minutes)),
      alerts(ex, varnholt::alerts::RulesConfig{config.alert_luld, config.alert_print}),
      recording(std::make_shared<SessionRecording>(config, default_recordings_folder())) {}

}  // namespace varnholt::gui

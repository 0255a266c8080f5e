// Start-up: what the back end already knows when the page loads (or is
// reloaded after the web view's process crashed) is shown before any event.
import { invoke } from './bridge.js';
import {
  connectionMark, restoreConnection, restoreCommandLineNotice, isConnected, focusSymbol,
} from './connection.js';
import { restoreControls } from './controls.js';
import { showCompany } from './company.js';
import { restoreStats } from './stats.js';
import { setFlow } from './flow.js';
import { setMap } from './map.js';
import { showRecordingStatus } from './recording.js';
import { luldMark, restoreLuld } from './luld.js';
import { alertsMark, restoreAlerts } from './alerts.js';

export async function restore() {
  try {
    const mark = connectionMark();
    const state = await invoke('get_state');
    restoreControls(state);
    // A connection event that came meanwhile is newer than this answer.
    restoreConnection(state, mark);
    if (state.company_info) showCompany(state.company_info);
    restoreStats(state);
  } catch (err) {
    console.error('init failed:', err);
  }
  await restoreView();
  if (!isConnected()) focusSymbol();
}

// What get_state does not tell: whether the LULD feed is wanted and up, a
// halt, Flow, the map, recording, why the command line was ignored, Sound, the
// alert levels and the latest alerts. A back end without the command leaves
// the markup's defaults.
async function restoreView() {
  const mark = luldMark();
  const connection = connectionMark();
  const alerts = alertsMark();
  let view;
  try {
    view = await invoke('get_view_state');
  } catch (err) {
    console.warn('view state unavailable:', err);
    return;
  }
  if (!view || typeof view !== 'object') return;
  if (view.flow_enabled === true) setFlow(true, false);
  if (view.map_enabled === true) setMap(true, false);
  if (view.recording === true) showRecordingStatus({ recording: true });
  restoreLuld(view, mark);
  restoreCommandLineNotice(view.command_line_notice, connection);
  restoreAlerts(view, alerts);
}

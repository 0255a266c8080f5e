#!/usr/bin/env bash
# Makes docs/screenshot.png: Varnholt on AAPL against varnholt-sim, on its own
# Xvfb display, after the ladder has been live for a few seconds.
#   docs/make-screenshot.sh [BUILD_DIR]     (default build/release; scripts/run builds it)
# VARNHOLT_SCREENSHOT=FILE writes elsewhere; VARNHOLT_SCREENSHOT_FLOW=1 switches the
# Flow box on first (docs/screenshot-flow.png); VARNHOLT_SCREENSHOT_MAP=1 the Map box
# (docs/make-map-pictures.sh). VARNHOLT_SCREENSHOT_SIM_ARGS: more options of the
# simulator (e.g. "--wall 187.45:60000"); VARNHOLT_SCREENSHOT_RECORD=FILE records the
# session (--record), closed when the window is.
# Needs Xvfb, xdotool and ImageMagick's import (scripts/setup installs them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
out="${VARNHOLT_SCREENSHOT:-$root/docs/screenshot.png}"
settle="${VARNHOLT_SCREENSHOT_WAIT:-8}"
app="$build/app/varnholt"
sim="$build/tools/sim/varnholt-sim"
for f in "$app" "$sim"; do
  [ -x "$f" ] || { echo "make-screenshot: $f not built (run scripts/run once, or pass the build folder)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/varnholt-shot.XXXXXX")"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "make-screenshot: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# The simulator on free ports; both are read back from its log.
# shellcheck disable=SC2086  # the options are words
NO_COLOR=1 "$sim" --port 0 --luld-port 0 ${VARNHOLT_SCREENSHOT_SIM_ARGS:-} >"$work/sim.log" 2>&1 &
pids+=($!)
port="" luld_url=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/.*TWS API gateway listening on [^ ]*:\([0-9]*\) .*/\1/p' "$work/sim.log" | head -n1)"
  luld_url="$(sed -n 's/.*LULD band feed listening on \([^ ]*\).*/\1/p' "$work/sim.log" | head -n1)"
  [ -n "$port" ] && [ -n "$luld_url" ] && break
  sleep 0.1
done
[ -n "$port" ] && [ -n "$luld_url" ] || { cat "$work/sim.log" >&2; echo "make-screenshot: varnholt-sim did not start" >&2; exit 1; }

# The web view under Xvfb: no GPU, no session bus, no accessibility bus.
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/varnholt-screenshot-bus
record=()
[ -n "${VARNHOLT_SCREENSHOT_RECORD:-}" ] && record=(--record "$VARNHOLT_SCREENSHOT_RECORD")
NO_COLOR=1 "$app" AAPL --host 127.0.0.1 --port "$port" --luld-ws-url "$luld_url" --luld-enabled "${record[@]}" \
  >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

window=""
for _ in $(seq 1 200); do
  window="$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | tail -n1 || true)"
  [ -n "$window" ] && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/app.log" >&2; echo "make-screenshot: no window" >&2; exit 1; }
grep -q 'Market depth subscription active' "$work/app.log" || sleep 2
keys=()
[ "${VARNHOLT_SCREENSHOT_FLOW:-0}" = 1 ] && keys+=(f)
[ "${VARNHOLT_SCREENSHOT_MAP:-0}" = 1 ] && keys+=(m)
if [ ${#keys[@]} -gt 0 ]; then
  # Once the page is live, a click on the ladder takes the focus from the symbol
  # field; then the keys, and as long again for traded volume (and the map) to gather.
  sleep "$settle"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --window "$window" $((WIDTH / 3)) $((HEIGHT * 2 / 3)) click 1
  sleep 0.5
  xdotool key "${keys[@]}"
  # Away from the map, whose hover box would be in the picture.
  [ "${VARNHOLT_SCREENSHOT_MAP:-0}" = 1 ] && xdotool mousemove --window "$window" 5 5
fi
sleep "$settle"
import -window "$window" "$out"
if [ -n "${VARNHOLT_SCREENSHOT_RECORD:-}" ]; then
  # The window closes the recording when it closes.
  kill -TERM "$app_pid"
  wait "$app_pid" || true
fi
echo "make-screenshot: wrote $out ($(identify -format '%wx%h' "$out"))"

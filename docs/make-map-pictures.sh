#!/usr/bin/env bash
# Makes the map's pictures in docs/: screenshot-map.png, the window with the Map
# box on against varnholt-sim holding a wall of 60,000 shares at 187.45, and
# replay-map.png, drawn by `varnholt-replay map` from the recording the window
# made meanwhile (about a minute and a half).
#   docs/make-map-pictures.sh [BUILD_DIR]     (default build/release; scripts/run builds it)
# VARNHOLT_SCREENSHOT_WAIT: seconds before the Map box and again before the
# screenshot (default 45). Needs what docs/make-screenshot.sh needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
replay="$build/tools/replay/varnholt-replay"
[ -x "$replay" ] || { echo "make-map-pictures: $replay not built (run scripts/run once, or pass the build folder)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/varnholt-map-pictures.XXXXXX")"
trap 'rm -rf "$work"' EXIT

VARNHOLT_SCREENSHOT="$root/docs/screenshot-map.png" VARNHOLT_SCREENSHOT_MAP=1 \
  VARNHOLT_SCREENSHOT_WAIT="${VARNHOLT_SCREENSHOT_WAIT:-45}" VARNHOLT_SCREENSHOT_SIM_ARGS="--wall 187.45:60000" \
  VARNHOLT_SCREENSHOT_RECORD="$work/map.vrec" "$root/docs/make-screenshot.sh" "$build"

out="$root/docs/replay-map.png"
# varnholt-replay never replaces a picture.
rm -f "$out"
"$replay" map "$work/map.vrec" "$out" --width 1000 --height 450
echo "make-map-pictures: wrote $out ($(identify -format '%wx%h' "$out"))"

#!/usr/bin/env bash
# replay.sh FUZZER SEED_CORPUS SECONDS [libFuzzer flags...]
# Runs every seed of SEED_CORPUS once, then fuzzes from them for SECONDS with a
# fixed seed. What the run finds goes to a scratch folder that is removed
# afterwards, so the committed corpus stays as it is. Fails on any crash, leak,
# sanitizer report or a seed that takes longer than 10 s.
set -euo pipefail
fuzzer="$1"; corpus="$2"; seconds="$3"; shift 3

seeds="$(find "$corpus" -type f | wc -l)"
if [ "$seeds" -eq 0 ]; then
  echo "no seeds in $corpus"
  exit 1
fi
scratch="$(mktemp -d "${TMPDIR:-/tmp}/varnholt-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
echo "$(basename "$fuzzer"): $seeds seeds from $corpus, then ${seconds}s of fuzzing"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "$@" "$scratch" "$corpus"

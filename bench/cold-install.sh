#!/usr/bin/env bash
# The cold install alone, for quick before/after comparisons of engine changes: the setup
# program against curl's floor of the same pack ranges, interleaved, on the tree and release
# that install-bench.sh made and kept in BUILD_DIR/install-bench/ (run that once first).
#   cold-install.sh BUILD_DIR [ROUNDS]
# Prints one line per run: case, wall seconds, CPU seconds (user+sys), peak KiB, and the load
# average before it; the setup program is rebuilt first if its sources changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench-lib.sh
source "$here/bench-lib.sh"
bench_paths "$1"
rounds="${2:-3}"
DEMO_HOME="$work/home-cold"
[ -f "$work/floor/curl.conf" ] || { echo "cold-install: run install-bench.sh $1 first" >&2; exit 1; }
cmake --build "$build" -j "${KST_JOBS:-2}" --target kst_setup_demo >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
serve_kept_release "$work/nginx-cold" --allow-older
demo_setup_env
cold_rounds "$work/root-cold" report_run

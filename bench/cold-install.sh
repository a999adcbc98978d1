#!/usr/bin/env bash
# The cold install alone, for quick before/after comparisons of engine changes: the setup
# program against curl's floor of the same pack ranges, interleaved, on the tree and release
# that install-bench.sh made and kept in BUILD_DIR/install-bench/ (run that once first).
#   cold-install.sh BUILD_DIR [ROUNDS]
# Prints one line per run: case, wall seconds, CPU seconds (user+sys), peak KiB, and the load
# average before it; the setup program is rebuilt first if its sources changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
KST_ROOT="$(cd "$here/.." && pwd)"
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
source "$KST_ROOT/scripts/demo.sh"
work="$build/install-bench"
variant="$build/demo-setup"
DEMO_SETUP="$variant/bin/KST-Setup.exe"
DEMO_HOME="$work/home-cold"
[ -f "$work/floor/curl.conf" ] || { echo "cold-install: run install-bench.sh $1 first" >&2; exit 1; }
url="$(cat "$variant/content-url.txt")"
port="${url##*:}"
port="${port%/}"
cmake --build "$build" -j "${KST_JOBS:-2}" --target kst_setup_demo >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
stop_server() { "$KST_ROOT/tests/fixtures/content-server.sh" stop "$work/nginx-cold" 2>/dev/null || true; }
trap stop_server EXIT
KST_CONTENT_PORT="$port" "$KST_ROOT/tests/fixtures/content-server.sh" start "$work/nginx-cold" \
  "$work/served" "$build/test-pki/localhost.pem" "$build/test-pki/localhost.key"
"$build/bin/kst-release" point "$work/served" game stable 1 --trust "$work/trust-roots.txt" \
  --allow-older >/dev/null
demo_setup_env
run() { # CASE COMMAND...
  local name="$1" load start
  shift
  load="$(cut -d' ' -f1 /proc/loadavg)"
  start="$(date +%s.%N)"
  /usr/bin/time -f '%M %U %S' -o "$work/cold-time.txt" "$@" >"$work/cold-last.out" 2>&1 ||
    { tail -n 20 "$work/cold-last.out" >&2; exit 1; }
  read -r peak user sys <"$work/cold-time.txt"
  awk -v n="$name" -v s="$start" -v e="$(date +%s.%N)" -v u="$user" -v y="$sys" -v p="$peak" \
    -v l="$load" 'BEGIN { printf "%-10s %7.3f s wall %6.2f s cpu %7d KiB peak  load %s\n", n, e - s, u + y, p, l }'
}
for _ in $(seq 1 "$rounds"); do
  rm -rf "$work/root-cold" "$DEMO_HOME"
  mkdir -p "$work/root-cold" "$DEMO_HOME"
  sync
  run ours env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$work/root-cold/Kestrune"
  run curl curl -K "$work/floor/curl.conf"
done
rm -rf "$work/root-cold" "$DEMO_HOME"

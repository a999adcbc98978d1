#!/usr/bin/env bash
# The cold install over a link of a given rate: in a private network namespace (unshare -n, so
# that nothing else on the machine is shaped) loopback is limited by an HTB class of RATE
# (1gbit by default; this kernel has no netem, so rate only), the content server runs there, and
# the setup program and curl's floor (the same pack ranges, 8 in parallel) are run against it,
# interleaved. Uses the tree, release and setup program that install-bench.sh made and kept in
# BUILD_DIR/install-bench/ (run that once first).
#   shaped-link.sh BUILD_DIR [ROUNDS] [RATE] [SAMPLES]
# Prints one line per run: case, wall seconds, bytes fetched, the link's own time for those
# bytes at RATE, and the ratio of the two. With SAMPLES, each run is also appended there in
# install-bench.sh's sample form (shaped_ours / shaped_curl), for its table.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
KST_ROOT="$(cd "$here/.." && pwd)"
build="$(cd "$1" && pwd)"
rounds="${2:-3}"
rate="${3:-1gbit}"
samples="${4:-}"
work="$build/install-bench"
[ -f "$work/floor/curl.conf" ] || { echo "shaped-link: run install-bench.sh $1 first" >&2; exit 1; }

if [ "${KST_SHAPED_INSIDE:-}" != 1 ]; then
  exec unshare -n env KST_SHAPED_INSIDE=1 "$0" "$@"
fi

# Inside the namespace: its own loopback, shaped; its own port space, so the port the setup
# program was built for is free here.
ip link set lo up
tc qdisc add dev lo root handle 1: htb default 10 2>/dev/null
tc class add dev lo parent 1: classid 1:10 htb rate "$rate" ceil "$rate" 2>/dev/null
case "$rate" in
  *gbit) bits_per_second="$((${rate%gbit} * 1000000000))" ;;
  *mbit) bits_per_second="$((${rate%mbit} * 1000000))" ;;
  *) echo "shaped-link: give the rate in gbit or mbit" >&2; exit 2 ;;
esac

source "$KST_ROOT/scripts/demo.sh"
variant="$build/demo-setup"
DEMO_SETUP="$variant/bin/KST-Setup.exe"
DEMO_HOME="$work/home-shaped"
url="$(cat "$variant/content-url.txt")"
port="${url##*:}"
port="${port%/}"
run="$work/nginx-shaped"
stop_server() { "$KST_ROOT/tests/fixtures/content-server.sh" stop "$run" 2>/dev/null || true; }
trap stop_server EXIT
KST_CONTENT_PORT="$port" "$KST_ROOT/tests/fixtures/content-server.sh" start "$run" \
  "$work/served" "$build/test-pki/localhost.pem" "$build/test-pki/localhost.key"
"$build/bin/kst-release" point "$work/served" game stable 1 --trust "$work/trust-roots.txt" >/dev/null
demo_setup_env
log="$run/access.log"
measure() { # CASE COMMAND...
  local name="$1" first start seconds bytes figures peak user sys
  shift
  first=$(($(wc -l <"$log") + 1))
  start="$(date +%s.%N)"
  /usr/bin/time -f '%M %U %S' -o "$work/shaped-time.txt" "$@" >"$work/shaped-last.out" 2>&1 ||
    { tail -n 20 "$work/shaped-last.out" >&2; exit 1; }
  seconds="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')"
  figures="$(demo_log_bytes "$log" "$first")"
  bytes="$(echo "$figures" | cut -d' ' -f2)"
  if [ -n "$samples" ]; then
    read -r peak user sys <"$work/shaped-time.txt"
    echo "shaped_$name $seconds $peak $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" \
      "$figures" >>"$samples"
  fi
  awk -v n="$name" -v t="$seconds" -v b="$bytes" -v r="$bits_per_second" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { link = b * 8 / r; printf "%-6s %7.3f s  %11d bytes  link %6.3f s  %5.2fx the link  load %s\n", n, t, b, link, t / link, l }'
}
for _ in $(seq 1 "$rounds"); do
  rm -rf "$work/root-shaped" "$DEMO_HOME"
  mkdir -p "$work/root-shaped" "$DEMO_HOME"
  sync
  measure ours env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$work/root-shaped/Kestrune"
  measure curl curl -K "$work/floor/curl.conf"
done
rm -rf "$work/root-shaped" "$DEMO_HOME"

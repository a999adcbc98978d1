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
# shellcheck source=bench/bench-lib.sh
source "$here/bench-lib.sh"
bench_paths "$1"
rounds="${2:-3}"
rate="${3:-1gbit}"
samples="${4:-}"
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

DEMO_HOME="$work/home-shaped"
run="$work/nginx-shaped"
serve_kept_release "$run" --allow-older
demo_setup_env
log="$run/access.log"
measure() { # CASE COMMAND...
  local name="$1" first seconds bytes figures peak cpu
  shift
  first=$(($(wc -l <"$log") + 1))
  timed_run "$work/shaped-last.out" "$work/shaped-time.txt" "$@" ||
    { tail -n 20 "$work/shaped-last.out" >&2; exit 1; }
  figures="$(demo_log_bytes "$log" "$first")"
  bytes="$(echo "$figures" | cut -d' ' -f2)"
  if [ -n "$samples" ]; then
    echo "shaped_$name $seconds $peak $cpu" "$figures" >>"$samples"
  fi
  awk -v n="$name" -v t="$seconds" -v b="$bytes" -v r="$bits_per_second" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { link = b * 8 / r; printf "%-6s %7.3f s  %11d bytes  link %6.3f s  %5.2fx the link  load %s\n", n, t, b, link, t / link, l }'
}
cold_rounds "$work/root-shaped" measure

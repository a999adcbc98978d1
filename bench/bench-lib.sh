# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # it reads and sets the variables of the script sourcing it
# What the install benchmarks (install-bench.sh, cold-install.sh, shaped-link.sh) share, sourced
# once `here` names the bench folder: the clone, the kept work folder and the setup program's
# demo variant, the demo's helpers, timing a run, serving the kept release and publishing one.

# bench_paths BUILD_DIR: sets KST_ROOT, build, work (the kept tree, release and store), variant
# and DEMO_SETUP (the setup program built for the bench server), and sources the demo's helpers
# (the program's private profile, free port, rewrite-if-changed, sums).
bench_paths() {
  KST_ROOT="$(cd "$here/.." && pwd)"
  build="$(cd "$1" && pwd)"
  work="$build/install-bench"
  variant="$build/demo-setup"
  DEMO_SETUP="$variant/bin/KST-Setup.exe"
  # shellcheck source=scripts/demo.sh
  source "$KST_ROOT/scripts/demo.sh"
}

# timed_run OUT TIMES COMMAND...: runs COMMAND under GNU time with its output in OUT; sets
# $seconds (wall, to the millisecond) and, when it succeeds, $peak (KiB) and $cpu (user + system
# seconds, to the hundredth). Returns COMMAND's exit code.
timed_run() {
  local out="$1" times="$2" start user sys code=0
  shift 2
  start="$(date +%s.%N)"
  /usr/bin/time -f '%M %U %S' -o "$times" "$@" >"$out" 2>&1 || code=$?
  seconds="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')"
  [ "$code" -eq 0 ] || return "$code"
  read -r peak user sys <"$times"
  cpu="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
}

# report_run CASE COMMAND...: runs COMMAND under timed_run and prints one line of it: the case,
# wall seconds, CPU seconds (user+sys), peak KiB, and the load average before it. A failed run
# ends the script with the end of its output.
report_run() {
  local name="$1" load seconds peak cpu
  shift
  load="$(cut -d' ' -f1 /proc/loadavg)"
  timed_run "$work/run-last.out" "$work/run-time.txt" "$@" ||
    { tail -n 20 "$work/run-last.out" >&2; exit 1; }
  awk -v n="$name" -v t="$seconds" -v c="$cpu" -v p="$peak" -v l="$load" \
    'BEGIN { printf "%-14s %7.3f s wall %6.2f s cpu %7d KiB peak  load %s\n", n, t, c, p, l }'
}

# serve_kept_release RUNDIR [POINT-OPTION...]: the content server over the kept release, on the
# port the demo variant was built for, stopped when the script exits; game's stable channel
# pointed back at version 1.
serve_kept_release() {
  local url port
  bench_server_run="$1"
  shift
  url="$(cat "$variant/content-url.txt")"
  port="${url##*:}"
  port="${port%/}"
  trap '"$KST_ROOT/tests/fixtures/content-server.sh" stop "$bench_server_run" 2>/dev/null || true' EXIT
  KST_CONTENT_PORT="$port" "$KST_ROOT/tests/fixtures/content-server.sh" start "$bench_server_run" \
    "$work/served" "$build/test-pki/localhost.pem" "$build/test-pki/localhost.key"
  "$build/bin/kst-release" point "$work/served" game stable 1 --trust "$work/trust-roots.txt" \
    "$@" >/dev/null
}

# cold_rounds ROOT MEASURE: $rounds times, interleaved, the setup program's cold install into
# ROOT/Kestrune (a fresh root and profile each time) and curl's floor of the same pack ranges,
# each as `MEASURE CASE COMMAND...` (ours, curl), the caller's way of timing and reporting it.
cold_rounds() {
  local root="$1" measure="$2" _
  for _ in $(seq 1 "$rounds"); do
    rm -rf "$root" "$DEMO_HOME"
    mkdir -p "$root" "$DEMO_HOME"
    sync
    "$measure" ours env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$root/Kestrune"
    "$measure" curl curl -K "$work/floor/curl.conf"
  done
  rm -rf "$root" "$DEMO_HOME"
}

# publish_release LAUNCHER GAME1 GAME2 SERVED: with the kst-release at $tool and the kept release
# key, launcher 1, game 1 and game 2 (the pointer left at 1), at zstd level 3 (level 19 takes
# many minutes for 1.2 GB on two cores).
publish_release() {
  local options=(--key "$work/release-key.pem" --zstd-level 3 --valid-days 365)
  "$tool" publish "${options[@]}" --package launcher --launch KestruneLauncher.exe --version 1 \
    "$1" "$4" >/dev/null
  "$tool" publish "${options[@]}" --package game --launch bin/Kestrune.exe --version 1 \
    "$2" "$4" >/dev/null
  "$tool" publish "${options[@]}" --package game --launch bin/Kestrune.exe --version 2 \
    --no-pointer "$3" "$4" >/dev/null
}

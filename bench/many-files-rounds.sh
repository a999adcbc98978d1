#!/usr/bin/env bash
# The game of 50000 small files alone, for quick before/after comparisons of engine changes: the
# setup program's cold install, its 10 % update and its no-op beside casync's extract and seeded
# extract of the same trees, interleaved, on the release and store that install-bench.sh made
# and kept in BUILD_DIR/install-bench/many/ (run that once first).
#   many-files-rounds.sh BUILD_DIR [ROUNDS]
# Prints one line per run: case, wall seconds, CPU seconds (user+sys), peak KiB, and the load
# average before it; the setup program is rebuilt first if its sources changed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench-lib.sh
source "$here/bench-lib.sh"
bench_paths "$1"
rounds="${2:-3}"
many="$work/many"
DEMO_HOME="$work/home-many"
[ -f "$many/stamp" ] || { echo "many-files-rounds: run install-bench.sh $1 first" >&2; exit 1; }
cmake --build "$build" -j "${KST_JOBS:-2}" --target kst_setup_demo >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
url="$(cat "$variant/content-url.txt")"
url="${url%/}"
port="${url##*:}"
run_dir="$work/nginx-many"
trap '"$KST_ROOT/tests/fixtures/content-server.sh" stop "$run_dir" 2>/dev/null || true' EXIT
KST_CONTENT_PORT="$port" "$KST_ROOT/tests/fixtures/content-server.sh" start "$run_dir" \
  "$many/served" "$build/test-pki/localhost.pem" "$build/test-pki/localhost.key"
cat /etc/ssl/certs/ca-certificates.crt "$build/test-pki/ca.pem" >"$work/ca-bundle.crt"
test_ca=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
  "$work/ca-bundle.crt")
demo_setup_env
point() {
  "$build/bin/kst-release" point "$many/served" game stable "$1" --trust "$work/trust-roots.txt" \
    --allow-older >/dev/null
}
root="$work/root-many-rounds"
seeds="$work/casync-many-rounds"
for _ in $(seq 1 "$rounds"); do
  rm -rf "$root" "$seeds" "$DEMO_HOME"
  mkdir -p "$root" "$seeds" "$DEMO_HOME"
  sync
  point 1
  report_run ours-cold env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$root/Kestrune"
  point 2
  report_run ours-update env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$root/Kestrune"
  report_run ours-noop env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$root/Kestrune"
  sync
  report_run casync-cold "${test_ca[@]}" casync extract --store="$url/casync/default.castr" \
    "$url/casync/game-1.caidx" "$seeds/1"
  report_run casync-update "${test_ca[@]}" casync extract --store="$url/casync/default.castr" \
    --seed="$seeds/1" "$url/casync/game-2.caidx" "$seeds/2"
done
point 1
rm -rf "$root" "$seeds" "$DEMO_HOME"

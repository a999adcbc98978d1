#!/usr/bin/env bash
# The install benchmark: the real setup program against nginx on loopback, beside the machine's
# floor (curl fetching the same pack ranges; zstd decoding, SHA-256 and writing of the same
# bytes) and beside casync fetching the same tree from the same server.
#   install-bench.sh BUILD_DIR [DOC]
# BUILD_DIR is a configured Release build folder; the script builds kst-release and the setup
# program's demo variant there (BUILD_DIR/demo-setup/, pointed at the server it starts). The game
# (about 1.2 GB), the published release and casync's store are made once and kept in
# BUILD_DIR/install-bench/. Every case runs KST_BENCH_ROUNDS times (3), the median is reported.
# The table goes to stdout and, with the plot, between the markers of DOC (docs/performance.md).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=bench/bench-lib.sh
source "$here/bench-lib.sh"
bench_paths "$1"
doc="${2:-$KST_ROOT/docs/performance.md}"
rounds="${KST_BENCH_ROUNDS:-3}"
jobs="${KST_JOBS:-2}"
fixtures="$KST_ROOT/tests/fixtures"

source_dir="$work/source"
served="$work/served"
tool="$build/bin/kst-release"
DEMO_HOME="$work/home"
root="$work/root/Kestrune"
samples="$work/samples.txt"
log="$work/nginx/access.log"
say() { printf '%s\n' "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
mb() { calc '%.0f' "$1 / 1000000"; }

stop_server() { "$fixtures/content-server.sh" stop "$work/nginx" 2>/dev/null || true; }
stop_server
trap stop_server EXIT
trap 'exit 130' INT TERM
mkdir -p "$work"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
bench_start="$(now)"

say "install-bench: build kst-release in $build"
cmake --build "$build" -j "$jobs" --target kst-release >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
sh "$fixtures/make-test-pki.sh" "$build/test-pki"
pki="$build/test-pki"

# The trees, made once; a changed generator makes them again.
stamp="$(cat "$here/bench-game.sh" "$fixtures/sample-game.sh" "$KST_ROOT/tests/support/game-bytes.sh" |
  sha256sum | cut -c1-16)"
if [ "$(cat "$work/source.stamp" 2>/dev/null)" != "$stamp" ]; then
  say "install-bench: make the game (about 1.2 GB, once) in $source_dir"
  rm -rf "$source_dir" "$work/source.stamp" "$work/published.stamp" "$work/casync.stamp"
  mkdir -p "$source_dir"
  "$here/bench-game.sh" game "$source_dir/game-1"
  "$here/bench-game.sh" update "$source_dir/game-1" "$source_dir/game-2"
  "$fixtures/sample-game.sh" launcher "$source_dir/launcher-1"
  echo "$stamp" >"$work/source.stamp"
fi

# The release, published once per game and tool: launcher 1, game 1 and game 2 (level 3, as
# the demo does).
published="$stamp $(sha256sum "$tool" | cut -c1-16)"
if [ "$(cat "$work/published.stamp" 2>/dev/null)" != "$published" ]; then
  say "install-bench: publish launcher 1, game 1 and game 2"
  rm -rf "$served/update" "$work/release-key.pem" "$work/published.stamp"
  mkdir -p "$served"
  "$tool" keygen "$work/release-key.pem" --label "kestrune bench key" | tail -n 1 \
    >"$work/trust-roots.txt"
  publish_release "$source_dir/launcher-1" "$source_dir/game-1" "$source_dir/game-2" "$served"
  echo "$published" >"$work/published.stamp"
fi
manifest() { echo "$served/update/manifests/$1/$2.json.zst"; }

# casync's store of the same trees, with the chunk sizes of the release.
if [ "$(cat "$work/casync.stamp" 2>/dev/null)" != "$stamp" ]; then
  say "install-bench: make casync's store of game 1 and game 2"
  rm -rf "$served/casync"
  mkdir -p "$served/casync"
  for v in 1 2; do
    casync make --store="$served/casync/default.castr" --chunk-size=262144:1048576:4194304 \
      "$served/casync/game-$v.caidx" "$source_dir/game-$v" >/dev/null
  done
  echo "$stamp" >"$work/casync.stamp"
fi

port="$(demo_free_port)"
KST_CONTENT_PORT="$port" "$fixtures/content-server.sh" start "$work/nginx" "$served" \
  "$pki/localhost.pem" "$pki/localhost.key"
url="https://localhost:$port"

say "install-bench: build the setup program for $url/"
mkdir -p "$variant"
printf '%s/\n' "$url" | demo_write_if_changed "$variant/content-url.txt"
demo_write_if_changed "$variant/ca.pem" <"$pki/ca.pem"
demo_write_if_changed "$variant/trust-roots.txt" <"$work/trust-roots.txt"
cmake --build "$build" -j "$jobs" --target kst_setup_demo >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

# casync's HTTP helper reads only the system's CA bundle: the test CA joins it in a private
# mount namespace, for casync alone.
cat /etc/ssl/certs/ca-certificates.crt "$pki/ca.pem" >"$work/ca-bundle.crt"
test_ca=(unshare -m sh -c 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"'
  "$work/ca-bundle.crt")
if ! "${test_ca[@]}" curl -sf -o /dev/null "$url/casync/game-1.caidx"; then
  say "install-bench: the test CA cannot be shown to casync in a private mount namespace"
  exit 1
fi

# measure CASE COMMAND...: runs it under GNU time and appends to the samples
#   CASE SECONDS PEAK-KIB CPU-SECONDS REQUESTS BYTES PACK-REQUESTS PACK-BYTES
measure() {
  local name="$1" first code=0 seconds peak cpu
  shift
  first=$(($(wc -l <"$log") + 1))
  # Every case starts with nothing left to write on the disk: a flush of the whole file system,
  # which the setup program makes for a batch of many small files, would otherwise also write
  # what the case before it left unwritten (casync never flushes the trees it extracts).
  sync
  timed_run "$work/last.out" "$work/time.txt" "$@" || code=$?
  if [ "$code" -ne 0 ]; then
    say "install-bench: $name failed with exit code $code"
    tail -n 20 "$work/last.out" >&2
    tail -n 5 "$log" >&2
    return 1
  fi
  echo "$name $seconds $peak $cpu" "$(demo_log_bytes "$log" "$first")" >>"$samples"
  LAST_FIRST="$first"
}
ours() { measure "$1" env "${DEMO_ENV[@]}" "$DEMO_SETUP" --quiet --root "$root"; }
casync_extract() { # CASE VERSION OUT [SEED]
  measure "$1" "${test_ca[@]}" casync extract --store="$url/casync/default.castr" \
    ${4:+--seed="$4"} "$url/casync/game-$2.caidx" "$3"
}
point() {
  "$tool" point "$served" game stable "$1" --trust "$work/trust-roots.txt" --allow-older >/dev/null
}
same_tree() { diff -rq "$1" "$2" >&2 || { say "install-bench: $2 differs from $1"; exit 1; }; }

# The floor's inputs, from the first cold install: its pack ranges (as nginx logged them) and
# the zstd frames of the chunks it fetched (from the manifests).
floor="$work/floor"
make_floor_inputs() { # FIRST-LOG-LINE
  rm -rf "$floor"
  mkdir -p "$floor"
  local path range
  {
    echo "parallel"
    echo "parallel-max = 8"
    echo "parallel-immediate"
    echo "silent"
    echo "no-progress-meter"
    tail -n "+$1" "$log" | awk '$1 ~ /^\/update\/packs\// { print $1, $2 }' |
      while read -r path range; do
        range="${range//\"/}"
        [ -z "${next:-}" ] || echo "next"
        next=1
        printf 'url = "%s%s"\nrange = "%s"\noutput = "/dev/null"\ncacert = "%s"\n' \
          "$url" "$path" "${range#bytes=}" "$pki/ca.pem"
      done
  } >"$floor/curl.conf"
  local m hex offset stored
  for m in "$(manifest launcher 1)" "$(manifest game 1)"; do
    zstd -dc "$m" | jq -r '.packs as $p | .chunks[] | select(.codec == "zstd")
      | "\($p[.pack].sha256) \(.offset) \(.stored)"'
  done | while read -r hex offset stored; do
    dd if="$served/update/packs/${hex:0:2}/$hex.pack" iflag=skip_bytes,count_bytes \
      skip="$offset" count="$stored" bs=1M status=none
  done >"$floor/frames.zst"
}
sha_twice() { # FILES...: the SHA-256 of every byte, twice, as verifying chunk and file does
  openssl dgst -sha256 -r "$@" >/dev/null
  openssl dgst -sha256 -r "$@" >/dev/null
}
write_once() { # SOURCE DEST: every byte written once and forced to the disk
  cp -r "$1" "$2"
  find "$2" -type f -print0 | xargs -0 sync
}

repair_file="data/textures/water/tex07.dds"
: >"$samples"
demo_setup_env
for round in $(seq 1 "$rounds"); do
  say "install-bench: round $round of $rounds"
  point 1
  rm -rf "$work/root" "$DEMO_HOME"
  mkdir -p "$work/root" "$DEMO_HOME"
  ours ours_cold
  if [ "$round" -eq 1 ]; then
    make_floor_inputs "$LAST_FIRST"
    same_tree "$source_dir/game-1" "$root/packages/game/1"
  fi
  point 2
  ours ours_update
  [ "$round" -eq 1 ] && same_tree "$source_dir/game-2" "$root/packages/game/2"
  ours ours_noop
  # The installed file is a hard link to a read-only object; its removal is what a user (or a
  # virus scanner) does to an installation.
  rm -f "$root/packages/game/2/$repair_file"
  ours ours_repair
  cmp "$source_dir/game-2/$repair_file" "$root/packages/game/2/$repair_file"

  rm -rf "$work/casync-1" "$work/casync-2"
  casync_extract casync_cold 1 "$work/casync-1"
  casync_extract casync_update 2 "$work/casync-2" "$work/casync-1"
  if [ "$round" -eq 1 ]; then
    same_tree "$source_dir/game-1" "$work/casync-1"
    same_tree "$source_dir/game-2" "$work/casync-2"
  fi

  measure floor_curl curl -K "$floor/curl.conf"
  measure floor_zstd zstd -dq "$floor/frames.zst" -o /dev/null
  measure floor_sha256 bash -c "$(declare -f sha_twice); cd '$source_dir' &&
    sha_twice \$(find game-1 launcher-1 -type f)"
  rm -rf "$floor/written"
  measure floor_write bash -c "$(declare -f write_once);
    mkdir '$floor/written' && write_once '$source_dir/game-1' '$floor/written/game-1' &&
    write_once '$source_dir/launcher-1' '$floor/written/launcher-1'"
  rm -rf "$floor/written"
done

# The same cold install over a link of 1 Gbit/s (bench/shaped-link.sh: loopback shaped by tc in a
# private network namespace, where the content server runs on the same port), against curl's
# floor over the same link.
link_rate=1gbit
link_bits_per_second=1000000000
say "install-bench: the cold install over a $link_rate link, $rounds rounds"
"$here/shaped-link.sh" "$build" "$rounds" "$link_rate" "$samples" >&2

# A game at the scale of many real ones: 50000 small files of 40 to 4000 bytes in nested folders
# (bench/many-files.sh), version 2 with every tenth file edited; published once per generator
# and tool with the same key, with casync's store of the same trees, served on the same port in
# place of the big game. Each round: our cold install into a root of its own, the update to
# version 2 and the no-op reinstall, and casync's extract and seeded extract of the same trees.
many="$work/many"
many_stamp="$(cat "$here/many-files.sh" | sha256sum | cut -c1-16) $(sha256sum "$tool" | cut -c1-16)"
if [ "$(cat "$many/stamp" 2>/dev/null)" != "$many_stamp" ]; then
  say "install-bench: make and publish the game of 50000 small files, two versions (once)"
  rm -rf "$many"
  "$here/many-files.sh" "$many/source-1" 50000 1
  "$here/many-files.sh" "$many/source-2" 50000 2
  publish_release "$source_dir/launcher-1" "$many/source-1" "$many/source-2" "$many/served"
  mkdir -p "$many/served/casync"
  for v in 1 2; do
    casync make --store="$many/served/casync/default.castr" \
      --chunk-size=262144:1048576:4194304 "$many/served/casync/game-$v.caidx" \
      "$many/source-$v" >/dev/null
  done
  echo "$many_stamp" >"$many/stamp"
fi
stop_server
KST_CONTENT_PORT="$port" "$fixtures/content-server.sh" start "$work/nginx" "$many/served" \
  "$pki/localhost.pem" "$pki/localhost.key"
many_point() {
  "$tool" point "$many/served" game stable "$1" --trust "$work/trust-roots.txt" --allow-older >/dev/null
}
root="$work/root-many/Kestrune"
for round in $(seq 1 "$rounds"); do
  say "install-bench: 50000 small files, round $round of $rounds"
  many_point 1
  rm -rf "$work/root-many" "$DEMO_HOME"
  mkdir -p "$work/root-many" "$DEMO_HOME"
  ours ours_many_cold
  [ "$round" -eq 1 ] && same_tree "$many/source-1" "$root/packages/game/1"
  many_point 2
  ours ours_many_update
  [ "$round" -eq 1 ] && same_tree "$many/source-2" "$root/packages/game/2"
  ours ours_many_noop
  rm -rf "$work/casync-many-1" "$work/casync-many-2"
  measure casync_many_cold "${test_ca[@]}" casync extract \
    --store="$url/casync/default.castr" "$url/casync/game-1.caidx" "$work/casync-many-1"
  measure casync_many_update "${test_ca[@]}" casync extract \
    --store="$url/casync/default.castr" --seed="$work/casync-many-1" \
    "$url/casync/game-2.caidx" "$work/casync-many-2"
  if [ "$round" -eq 1 ]; then
    same_tree "$many/source-1" "$work/casync-many-1"
    same_tree "$many/source-2" "$work/casync-many-2"
  fi
done
rm -rf "$work/root-many" "$work/casync-many-1" "$work/casync-many-2"
stop_server
trap - EXIT

changed_files() { # V1 V2: the files changed, added and removed
  local a b
  a="$(cd "$1" && find . -type f | sort)"
  b="$(cd "$2" && find . -type f | sort)"
  echo $(($(diff -rq "$1" "$2" | grep -c "^Files" || true) + $(comm -3 <(echo "$a") <(echo "$b") | wc -l)))
}

# Medians over the rounds: median CASE FIELD (2 seconds, 3 peak KiB, 4 CPU s, 5 requests, 6
# bytes, 7 pack requests, 8 pack bytes).
median() {
  awk -v c="$1" -v f="$2" '$1 == c { print $f }' "$samples" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
peak_max() { # the largest peak of our cases, in MiB
  awk '($1 ~ /^ours_/ || $1 == "shaped_ours") && $3 > m { m = $3 } END { printf "%.0f", m / 1024 }' "$samples"
}
for c in ours_cold ours_update ours_noop ours_repair ours_many_cold ours_many_update ours_many_noop \
  casync_cold casync_update casync_many_cold casync_many_update floor_curl floor_zstd floor_sha256 \
  floor_write shaped_ours shaped_curl; do
  declare "t_$c=$(median "$c" 2)" "mem_$c=$(median "$c" 3)" "cpu_$c=$(median "$c" 4)"
  declare "req_$c=$(median "$c" 5)" "bytes_$c=$(median "$c" 6)"
done
read -r files_1 installed_1 <<<"$(demo_tree_figures "$source_dir/game-1" "$source_dir/launcher-1")"
read -r files_c1 game_1 <<<"$(demo_tree_figures "$source_dir/game-1")"
many_files="$(find "$many/source-1" -type f | wc -l)"
many_mb="$(mb "$(du -sb "$many/source-1" | cut -f1)")"
many_changed="$(changed_files "$many/source-1" "$many/source-2")"
read -r files_2 game_2 <<<"$(demo_tree_figures "$source_dir/game-2")"
pack_bytes_cold="$(median ours_cold 8)"
changed="$(changed_files "$source_dir/game-1" "$source_dir/game-2")"
new_stored="$("$tool" diff "$(manifest game 1)" "$(manifest game 2)" |
  sed -n 's/^download .*(\([0-9]*\) bytes) over.*/\1/p')"
repair_bytes="$(median ours_repair 6)"
frames_bytes="$(stat -c %s "$floor/frames.zst")"
curl_rate="$(calc '%.6f' "$pack_bytes_cold / $t_floor_curl")"
mem() { calc '%.0f MiB' "$1 / 1024"; }
rate() { calc '%.0f MB/s' "$1 / $2 / 1000000"; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISS"; fi; }
parse_line="$(grep -h '^  parse_manifest  ' "$build/manifest_bench.txt" \
  "$KST_ROOT/build-bench/manifest_bench.txt" 2>/dev/null | head -n 1 || true)"

cold_ratio_casync="$(calc '%.2f' "$t_casync_cold / $t_ours_cold")"
cold_ratio_curl="$(calc '%.2f' "$t_ours_cold / $t_floor_curl")"
update_bytes_ratio="$(calc '%.2f' "$bytes_ours_update / $new_stored")"
update_ratio_casync="$(calc '%.2f' "$t_casync_update / $t_ours_update")"
many_cold_ratio="$(calc '%.2f' "$t_casync_many_cold / $t_ours_many_cold")"
many_update_ratio="$(calc '%.2f' "$t_casync_many_update / $t_ours_many_update")"
link_time() { calc '%.3f' "$1 * 8 / $link_bits_per_second"; }
shaped_ratio="$(calc '%.2f' "$t_shaped_ours / $(link_time "$bytes_shaped_ours")")"
shaped_curl_ratio="$(calc '%.2f' "$t_shaped_curl / $(link_time "$bytes_shaped_curl")")"
repair_allowed="$(calc '%.3f' "1 + $repair_bytes / $curl_rate")"
peak="$(peak_max)"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

table="$work/table.md"
{
  echo "== install benchmark: $rounds rounds, medians; $files_1 files, $(mb "$installed_1") MB" \
    "installed cold; load average $load_before before, $load_after after"
  echo
  echo "| case | program | time | throughput | vs floor | vs casync | requests | bytes fetched | peak memory | CPU (user+sys) | goal | result"
  echo "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|---"
  echo "| floor: fetch the cold install's pack ranges | curl, 8 in parallel, keep-alive | ${t_floor_curl} s | $(rate "$pack_bytes_cold" "$t_floor_curl") | 1.00x | | $req_floor_curl | $bytes_floor_curl | $(mem "$mem_floor_curl") | ${cpu_floor_curl} s | |"
  echo "| floor: decode the zstd chunks ($(mb "$frames_bytes") MB stored) | zstd -d | ${t_floor_zstd} s | | | | | | | ${cpu_floor_zstd} s | |"
  echo "| floor: SHA-256 of the installed bytes, twice | openssl dgst | ${t_floor_sha256} s | $(rate "$((2 * installed_1))" "$t_floor_sha256") | | | | | | ${cpu_floor_sha256} s | |"
  echo "| floor: write the installed bytes once, fsync each file | cp, sync | ${t_floor_write} s | $(rate "$installed_1" "$t_floor_write") | | | | | | ${cpu_floor_write} s | |"
  echo "| cold install | casync extract | ${t_casync_cold} s | $(rate "$game_1" "$t_casync_cold") | $(calc '%.2f' "$t_casync_cold / $t_floor_curl")x | 1.00x | $req_casync_cold | $bytes_casync_cold | $(mem "$mem_casync_cold") | ${cpu_casync_cold} s | |"
  echo "| cold install | ours | ${t_ours_cold} s | $(rate "$installed_1" "$t_ours_cold") | ${cold_ratio_curl}x | ${cold_ratio_casync}x | $req_ours_cold | $bytes_ours_cold | $(mem "$mem_ours_cold") | ${cpu_ours_cold} s | >= 2x casync's throughput | $(verdict "$cold_ratio_casync >= 2")"
  echo "| cold install against the floor | ours | | | | | | | | | <= 3x curl's time | $(verdict "$cold_ratio_curl <= 3")"
  echo "| cold install over a 1 Gbit/s link: the link's time for the bytes | curl, 8 in parallel, keep-alive | ${t_shaped_curl} s | | ${shaped_curl_ratio}x the link | | $req_shaped_curl | $bytes_shaped_curl | $(mem "$mem_shaped_curl") | ${cpu_shaped_curl} s | |"
  echo "| cold install over a 1 Gbit/s link | ours | ${t_shaped_ours} s | $(rate "$installed_1" "$t_shaped_ours") | ${shaped_ratio}x the link | | $req_shaped_ours | $bytes_shaped_ours | $(mem "$mem_shaped_ours") | ${cpu_shaped_ours} s | <= 1.15x the link's time ($(link_time "$bytes_shaped_ours") s) | $(verdict "$shaped_ratio <= 1.15")"
  echo "| update, $changed of $files_c1 files changed | casync extract, old tree as seed | ${t_casync_update} s | | | 1.00x | $req_casync_update | $bytes_casync_update | $(mem "$mem_casync_update") | ${cpu_casync_update} s | |"
  echo "| update, $changed of $files_c1 files changed | ours | ${t_ours_update} s | | | ${update_ratio_casync}x | $req_ours_update | $bytes_ours_update | $(mem "$mem_ours_update") | ${cpu_ours_update} s | >= 3x faster than casync | $(verdict "$update_ratio_casync >= 3")"
  echo "| update: bytes fetched against the new chunks' stored $new_stored | ours | | | | | | ${update_bytes_ratio}x | | | <= 1.1x | $(verdict "$update_bytes_ratio <= 1.1")"
  echo "| no-op reinstall, $files_2 files | ours | ${t_ours_noop} s | | | | $req_ours_noop | $bytes_ours_noop | $(mem "$mem_ours_noop") | ${cpu_ours_noop} s | < 1 s | $(verdict "$t_ours_noop < 1")"
  echo "| cold install, $many_files small files ($many_mb MB) | casync extract | ${t_casync_many_cold} s | | | 1.00x | $req_casync_many_cold | $bytes_casync_many_cold | $(mem "$mem_casync_many_cold") | ${cpu_casync_many_cold} s | |"
  echo "| cold install, $many_files small files ($many_mb MB) | ours | ${t_ours_many_cold} s | | | ${many_cold_ratio}x | $req_ours_many_cold | $bytes_ours_many_cold | $(mem "$mem_ours_many_cold") | ${cpu_ours_many_cold} s | faster than casync | $(verdict "$many_cold_ratio > 1")"
  echo "| update, $many_changed of $many_files small files changed | casync extract, old tree as seed | ${t_casync_many_update} s | | | 1.00x | $req_casync_many_update | $bytes_casync_many_update | $(mem "$mem_casync_many_update") | ${cpu_casync_many_update} s | |"
  echo "| update, $many_changed of $many_files small files changed | ours | ${t_ours_many_update} s | | | ${many_update_ratio}x | $req_ours_many_update | $bytes_ours_many_update | $(mem "$mem_ours_many_update") | ${cpu_ours_many_update} s | faster than casync | $(verdict "$many_update_ratio > 1")"
  echo "| no-op reinstall, $many_files files | ours | ${t_ours_many_noop} s | | | | $req_ours_many_noop | $bytes_ours_many_noop | $(mem "$mem_ours_many_noop") | ${cpu_ours_many_noop} s | < 0.4 s | $(verdict "$t_ours_many_noop < 0.4")"
  echo "| repair of one deleted file | ours | ${t_ours_repair} s | | | | $req_ours_repair | $bytes_ours_repair | $(mem "$mem_ours_repair") | ${cpu_ours_repair} s | < 1 s + download (${repair_allowed} s) | $(verdict "$t_ours_repair < $repair_allowed")"
  if [ -n "$parse_line" ]; then
    echo "| manifest parse, 100000 files (manifest_bench) | ours | $(echo "$parse_line" | awk '{ print $2, $3 }') | $(echo "$parse_line" | awk '{ print $4, $5 }') | | | | | | | |"
  fi
  echo "| peak memory, largest of every case | ours | | | | | | | ${peak} MiB | | < 256 MiB | $(verdict "$peak < 256")"
  echo
  echo "Run took $(calc '%.0f' "$(now) - $bench_start") s. Throughput is installed bytes (MB = 10^6 bytes) per second; \"vs floor\" is time over curl's, \"vs casync\" casync's time over ours (above 1 = ours faster)."
} >"$table"
cat "$table"

# The plot: time per case (log scale) and peak memory, ours against casync and the floor.
{
  echo '"cold install" '"$t_ours_cold $t_casync_cold $t_floor_curl"
  echo '"cold, 1 Gbit/s" '"$t_shaped_ours - $t_shaped_curl"
  echo '"update" '"$t_ours_update $t_casync_update -"
  echo '"no-op" '"$t_ours_noop - -"
  echo '"cold 50k" '"$t_ours_many_cold $t_casync_many_cold -"
  echo '"update 50k" '"$t_ours_many_update $t_casync_many_update -"
  echo '"no-op 50k" '"$t_ours_many_noop - -"
  echo '"repair" '"$t_ours_repair - -"
} >"$work/times.dat"
{
  echo '"cold install" '"$(calc '%.0f' "$mem_ours_cold / 1024") $(calc '%.0f' "$mem_casync_cold / 1024")"
  echo '"cold, 1 Gbit/s" '"$(calc '%.0f' "$mem_shaped_ours / 1024") -"
  echo '"update" '"$(calc '%.0f' "$mem_ours_update / 1024") $(calc '%.0f' "$mem_casync_update / 1024")"
  echo '"no-op" '"$(calc '%.0f' "$mem_ours_noop / 1024") -"
  echo '"cold 50k" '"$(calc '%.0f' "$mem_ours_many_cold / 1024") $(calc '%.0f' "$mem_casync_many_cold / 1024")"
  echo '"update 50k" '"$(calc '%.0f' "$mem_ours_many_update / 1024") $(calc '%.0f' "$mem_casync_many_update / 1024")"
  echo '"no-op 50k" '"$(calc '%.0f' "$mem_ours_many_noop / 1024") -"
  echo '"repair" '"$(calc '%.0f' "$mem_ours_repair / 1024") -"
} >"$work/memory.dat"
png="${doc%.md}.png"
gnuplot <<PLOT
set terminal pngcairo size 1100,460 font "DejaVu Sans,10"
set output "$png"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top right
set grid ytics
set xtics rotate by 30 right
set multiplot layout 1,2 title "Install of a $(mb "$installed_1") MB game over HTTPS on loopback (median of $rounds)"
set title "time (s, log scale)"
set logscale y
set yrange [0.01:*]
plot "$work/times.dat" using 2:xtic(1) title "ours", '' using 3 title "casync", \
  '' using 4 title "curl floor"
unset logscale y
set yrange [0:*]
set title "peak memory (MiB)"
set key top left
plot "$work/memory.dat" using 2:xtic(1) title "ours", '' using 3 title "casync", \
  256 with lines dashtype 2 lw 2 title "goal: < 256 MiB"
unset multiplot
PLOT

# The figures go between the markers of the doc; the text around them is written by hand.
if [ -f "$doc" ] && grep -q '^<!-- figures begin -->$' "$doc"; then
  awk -v table="$table" '
    /^<!-- figures begin -->$/ { print; while ((getline l < table) > 0) print l; skip = 1; next }
    /^<!-- figures end -->$/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
  say "install-bench: figures written to $doc and $png"
fi

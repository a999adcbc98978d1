#!/usr/bin/env bash
# Runs download_bench against the nginx content server on a 1 GiB pack set (made once, cached).
#   download-bench.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
work="$build/download-bench"
served="$work/served"
list="$work/packs.txt"
pki="$build/test-pki"
sh "$here/../tests/fixtures/make-test-pki.sh" "$pki"
if [ ! -f "$list" ]; then
  rm -rf "$work"
  mkdir -p "$served/update/packs"
  : > "$list.new"
  for i in 1 2 3 4; do
    tmp="$work/pack$i"
    openssl enc -aes-128-ctr -K "$(printf '%032x' $i)" -iv 0 -nosalt < /dev/zero 2>/dev/null \
      | head -c $((256 * 1024 * 1024)) > "$tmp" || true
    hex=$(sha256sum "$tmp" | cut -c1-64)
    mkdir -p "$served/update/packs/${hex:0:2}"
    mv "$tmp" "$served/update/packs/${hex:0:2}/$hex.pack"
    echo "$hex $((256 * 1024 * 1024))" >> "$list.new"
  done
  mv "$list.new" "$list"
fi
"$here/../tests/fixtures/content-server.sh" start "$work/server" "$served" \
  "$pki/localhost.pem" "$pki/localhost.key"
trap '"$here/../tests/fixtures/content-server.sh" stop "$work/server"' EXIT
port=$(cat "$work/server/port")
"$build/bin/download_bench" "https://localhost:$port/" "$pki/ca.pem" "$list" "${KST_BENCH_ROUNDS:-3}"

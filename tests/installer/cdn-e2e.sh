#!/usr/bin/env bash
# The real setup program behind a CDN as it is built from the shipped nginx configurations
# (tests/fixtures/cdn.sh): a bucket filled in kst-release's upload order, an origin serving it
# and a caching tier in front. A cold install goes through the cache; a second install into
# another root comes from the cache alone (the origin sees no pack or manifest request); a new
# release uploaded to the bucket reaches players once the pointer's lifetime has passed.
#   cdn-e2e.sh BUILD_DIR SETUP_EXE   (SETUP_EXE built for BUILD_DIR/setup-cdn/content-url.txt)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
fixtures="$here/../fixtures"
build="$(cd "$1" && pwd)"; setup="$2"
work="$build/setup-cdn/run"
port="$(sed -e 's|.*:||' -e 's|/.*||' "$build/setup-cdn/content-url.txt")"
# The channel pointers' cache lifetime on the origin, short so that the test waits only seconds.
lifetime=2
slice=$((1024 * 1024))  # the cache tier's slice size (kst-cache.conf)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cleanup() { "$fixtures/cdn.sh" stop "$work/servers" || true; }
trap cleanup EXIT
cleanup
rm -rf "$work"
mkdir -p "$work"

tool() { "$fixtures/release-tool.sh" "$build" "$@"; }
publish() {  # publish PACKAGE VERSION FOLDER [options]
  local package="$1" version="$2" folder="$3"
  shift 3
  tool publish --key "$build/setup-e2e/key.pem" --package "$package" --version "$version" \
    --created 2026-01-01T00:00:00Z --valid-days 3650 --zstd-level 3 "$@" "$folder" "$work/out" \
    > "$work/publish-$package-$version.log"
}
# Uploads OUT to the bucket in upload-order, each file whole (written aside and renamed, as an
# object store makes a finished upload visible), skipping files the bucket already holds.
upload() {
  local path
  tool upload-order "$work/out" > "$work/upload-order.txt"
  while IFS= read -r path; do
    if cmp -s "$work/out/$path" "$work/bucket/$path"; then continue; fi
    mkdir -p "$(dirname "$work/bucket/$path")"
    cp "$work/out/$path" "$work/bucket/$path.part"
    chmod a+r "$work/bucket/$path.part"
    mv "$work/bucket/$path.part" "$work/bucket/$path"
  done < "$work/upload-order.txt"
}
# install ROOT: the quiet install of a player with a profile of its own.
install() {
  local status=0
  mkdir -p "$1.home"
  HOME="$1.home" "$setup" --quiet --root "$1" > /dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "install into $1 exited $status"
}
same_tree() {  # same_tree INSTALLED SOURCE
  diff -r "$1" "$2" > /dev/null || fail "$1 differs from $2"
}
log_lines() { wc -l < "$work/servers/$1/access.log"; }
since() { tail -n +"$(($2 + 1))" "$work/servers/$1/access.log"; }  # since SERVER LINES
header() {  # header PATH NAME: a response header of the cache tier, as players get it
  curl -s -o /dev/null -D - --cacert "$build/test-pki/ca.pem" "https://localhost:$port/$1" |
    tr -d '\r' | sed -n "s/^$2: //Ip"
}

# The game: release 1, and release 2 with a changed file and a new one.
mkdir -p "$work/launcher-1"
printf '#!/bin/sh\nexit 0\n' > "$work/launcher-1/KestruneLauncher.exe"
"$fixtures/sample-tree.sh" "$work/game-1" 1
cp -a "$work/game-1" "$work/game-2"
"$fixtures/sample-tree.sh" "$work/other" 2
cp "$work/other/data/assets.pak" "$work/game-2/data/assets.pak"
cp "$work/other/bin/KestruneLauncher.exe" "$work/game-2/data/new.bin"
publish launcher 1 "$work/launcher-1" --launch KestruneLauncher.exe
publish game 1 "$work/game-1" --launch bin/Kestrune.exe
mkdir -p "$work/bucket"
upload
"$fixtures/cdn.sh" start "$work/servers" "$work/bucket" "$port" "$lifetime" "$build/test-pki"

# Cold: everything through the cache tier, packs fetched from the origin in whole slices.
install "$work/first"
same_tree "$work/first/packages/launcher/1" "$work/launcher-1"
same_tree "$work/first/packages/game/1" "$work/game-1"
packs=$(grep -c '^/update/packs/' "$work/servers/origin/access.log" || true)
[ "$packs" -gt 0 ] || fail "the origin served no pack on the cold install"
while read -r uri range status _; do
  first="${range#\"bytes=}"; first="${first%%-*}"
  [ "$status" = 206 ] && [ $((first % slice)) -eq 0 ] ||
    fail "origin answer $status to $range for $uri is not a whole slice"
done < <(grep '^/update/packs/' "$work/servers/origin/access.log")

# Warm: another player, another root, served from the cache alone.
origin_before=$(log_lines origin)
cache_before=$(log_lines cache)
install "$work/second"
same_tree "$work/second/packages/game/1" "$work/game-1"
if since origin "$origin_before" | grep -E '^/update/(packs|manifests)/'; then
  fail "the origin was asked for the above on the second install"
fi
since cache "$cache_before" | grep -q '^/update/packs/.* HIT$' ||
  fail "the cache tier served no pack from its cache on the second install"

# What the origin tells caches, as the cache tier passes it on.
pack="$(grep -m1 '^update/packs/' "$work/upload-order.txt")"
[ "$(header "$pack" cache-control)" = "public, max-age=31536000, immutable" ] ||
  fail "pack cache lifetime: $(header "$pack" cache-control)"
[ "$(header update/manifests/game/1.json.sig cache-control)" = \
  "public, max-age=31536000, immutable" ] || fail "signature cache lifetime"
[ "$(header update/game/stable.json cache-control)" = "public, max-age=$lifetime" ] ||
  fail "pointer cache lifetime: $(header update/game/stable.json cache-control)"
[ "$(header update/packs/00/missing.pack cache-control)" = "no-store" ] ||
  fail "a missing file is cacheable: $(header update/packs/00/missing.pack cache-control)"

# A new release: uploaded in order; once the pointer's lifetime has passed since the cache last
# fetched it, the next install gets release 2.
publish game 2 "$work/game-2" --launch bin/Kestrune.exe
upload
sleep $((lifetime + 1))
install "$work/first"
same_tree "$work/first/packages/game/2" "$work/game-2"
install "$work/third"
same_tree "$work/third/packages/game/2" "$work/game-2"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures; logs in $work/servers" >&2
  exit 1
fi
echo "cold install, install from the cache, and release 2 after the ${lifetime} s pointer lifetime: ok"

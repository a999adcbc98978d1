# The demo of the release tool, sourced by `./kst demo` after the build into build/: it makes a
# signing key and a trust-roots file, publishes a sample game folder as version 1 into a server
# tree, checks it the way an installer will read it, then publishes version 2 with about 10% of
# the bytes changed and shows what an update downloads. Everything lands in build/demo/.

# Deterministic pseudo-random bytes: AES-256-CTR over zeros with a key derived from $1.
demo_random() { # NAME BYTES
  local key
  key="$(printf '%s' "kestrune-demo-$1" | sha256sum | cut -c1-64)"
  head -c "$2" /dev/zero |
    openssl enc -aes-256-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000
}

# Deterministic text that compresses well: numbered log-like lines, cut at exactly BYTES.
demo_text() { # NAME BYTES
  awk -v name="$1" -v n="$2" 'BEGIN {
    while (c < n) {
      s = name " line " ++i " the tavern by the river keeps its lamps lit\n"
      if (c + length(s) > n) s = substr(s, 1, n - c)
      printf "%s", s
      c += length(s)
    }
  }'
}

demo_section() {
  if [ -t 1 ]; then printf '\n\033[1m== %s\033[0m\n' "$*"; else printf '\n== %s\n' "$*"; fi
}
demo_show() { printf '$ %s\n' "$(echo "$*" | sed "s|$KST_ROOT/||g")"; }
demo_run() { # shows a command (paths shortened) and runs it
  demo_show "$@"
  "$@"
}

# The sample game: about 10 MiB in nested folders, partly compressible, partly random.
demo_game_v1() { # DIR
  local d="$1"
  mkdir -p "$d/bin" "$d/data/maps" "$d/data/text" "$d/config"
  demo_random exe 2621440 >"$d/bin/Kestrune.exe"
  demo_random dll 614400 >"$d/bin/KestruneCrash.dll"
  { demo_text world 2097152; demo_random world 2097152; } >"$d/data/world.pak"
  local i
  for i in 1 2 3 4; do
    { demo_text "map$i" 262144; demo_random "map$i" 262144; } >"$d/data/maps/map0$i.dat"
  done
  demo_text english 307200 >"$d/data/text/en.txt"
  demo_text turkish 286720 >"$d/data/text/tr.txt"
  printf 'volume=7\nlanguage=en\n' >"$d/config/settings.cfg"
  : >"$d/data/empty.flag"
}

# Version 2: a new build of the executable's last part, a patched world region, a new map and
# a changed text: about 10% of the bytes.
demo_game_v2() { # V1-DIR V2-DIR
  rm -rf "$2"
  cp -a "$1" "$2"
  local d="$2"
  # 1 MiB of the world file replaced in the middle (same size).
  demo_random world-patch 1048576 |
    dd of="$d/data/world.pak" bs=1048576 seek=2 conv=notrunc status=none
  demo_random map5 262144 >"$d/data/maps/map05.dat"
  demo_text english-v2 20000 >>"$d/data/text/en.txt"
  printf 'volume=7\nlanguage=en\nvsync=on\n' >"$d/config/settings.cfg"
}

kst_demo() {
  local tool="$KST_ROOT/build/bin/kst-release"
  local demo="$KST_ROOT/build/demo"
  local server="$demo/server"
  [ -x "$tool" ] || { echo "kst demo: $tool is missing; build first" >&2; return 1; }
  rm -rf "$demo"
  mkdir -p "$demo"

  demo_section "1. The signing key (a release engineer does this once, offline)"
  local line
  demo_show "$tool" keygen "$demo/demo-key.pem" --label "kestrune demo key"
  line="$("$tool" keygen "$demo/demo-key.pem" --label "kestrune demo key")"
  echo "$line"
  {
    echo "# Trust roots of the demo: the key made above. The shipped program has its own."
    echo "$line"
  } >"$demo/trust-roots.txt"
  demo_run "$tool" check-trust "$demo/trust-roots.txt"

  demo_section "2. A sample game folder (deterministic, about 10 MiB)"
  demo_game_v1 "$demo/game-v1"
  (cd "$demo/game-v1" && find . -type f -printf '%10s  %P\n' | sort -k2)

  demo_section "3. Publish version 1 into build/demo/server"
  local common=(--key "$demo/demo-key.pem" --package game --launch bin/Kestrune.exe
    --mutable config/settings.cfg --prefix config/settings.cfg=efbbbf --valid-days 90)
  demo_run "$tool" publish "${common[@]}" --version 1 --label demo.1 "$demo/game-v1" "$server"

  demo_section "4. Check version 1 before upload"
  demo_run "$tool" check-pointer "$server/update/game/stable.json" game stable
  demo_run "$tool" verify --trust "$demo/trust-roots.txt" \
    "$server/update/manifests/game/1.json.zst" "$server/update/manifests/game/1.json.sig"
  demo_run "$tool" check-release "$server" game stable --trust "$demo/trust-roots.txt"
  demo_run "$tool" inspect "$server/update/manifests/game/1.json.zst"

  demo_section "5. Version 2: about 10% of the bytes changed"
  demo_game_v2 "$demo/game-v1" "$demo/game-v2"
  demo_run "$tool" publish "${common[@]}" --version 2 --label demo.2 "$demo/game-v2" "$server"
  demo_run "$tool" check-release "$server" game --trust "$demo/trust-roots.txt"
  demo_run "$tool" diff "$server/update/manifests/game/1.json.zst" \
    "$server/update/manifests/game/2.json.zst"

  demo_section "6. What a damaged upload looks like"
  rm -rf "$demo/server-damaged"
  cp -a "$server" "$demo/server-damaged"
  local pack
  pack="$(find "$demo/server-damaged/update/packs" -name '*.pack' | sort | head -n1)"
  printf 'X' | dd of="$pack" bs=1 seek=1000 conv=notrunc status=none
  echo "(one byte of $(basename "$pack") overwritten in a copy of the tree)"
  if demo_run "$tool" check-release "$demo/server-damaged" game --trust "$demo/trust-roots.txt"; then
    echo "kst demo: the damaged tree was not noticed" >&2
    return 1
  fi
  echo "(refused, as it must be: exit 1)"
  rm -rf "$demo/server-damaged"

  demo_section "7. The tree to upload (the pointer goes last)"
  (cd "$server" && find update -type f -printf '%10s  %p\n' | sort -k2)
  echo
  echo "The demo made build/demo/: the key, trust-roots.txt, both game folders and server/."
}

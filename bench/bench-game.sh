#!/usr/bin/env bash
# The install benchmark's game: about 1.2 GB in some 330 files in nested folders, shaped like
# game data. A few files over 100 MB, many of 1 to 10 MB, some tiny; about 40% of the bytes
# incompressible, the rest compressing about 3x with zstd.
#   bench-game.sh game DIR        version 1
#   bench-game.sh update V1 V2    version 2: about a tenth of the files changed (edited in the
#                                  middle, appended to, new, removed)
# The same arguments always give the same bytes (on one system: the compressible lines take
# their random field from awk's generator).
set -eu # no pipefail: the generators end by SIGPIPE when head has enough

. "$(dirname "${BASH_SOURCE[0]}")/../tests/support/game-bytes.sh"
open_streams() { # open_streams SEED
  # Log-like lines with a random 32-bit field each: zstd -3 stores about a third of them.
  open_byte_streams 6b65737472756e652d62656e636821 "$1" 'BEGIN {
    srand(seed)
    split("the tavern by the river keeps its lamps lit until the caravans are in", w, " ")
    for (i = 1; ; i++)
      printf "%s %07d %s %s %s %d %08x\n", seed, i, w[i % 14 + 1], w[(i * 7) % 14 + 1],
             w[(i * 3) % 14 + 1], (i * 7919) % 100003, int(rand() * 4294967296)
  }' "kestrune shader 0000 ffff 8080 $1"
}
lcg=20261214

MIB=1048576

game() { # game DIR
  local d="$1" i j
  mkdir -p "$d/bin" "$d/config" "$d/data/paks" "$d/data/audio" "$d/data/shaders" "$d/data/ui"
  stream $((64 * MIB)) >"$d/bin/Kestrune.exe"
  numbered_files stream 20 2048 "$MIB" 1536 "$d/bin/module%s.dll"
  numbered_files text 4 16384 $((110 * MIB)) 1024 "$d/data/paks/pak%s.pak"
  for j in north south east west; do
    mkdir -p "$d/data/maps/$j"
    numbered_files text 25 2048 "$MIB" 1024 "$d/data/maps/$j/map%s.dat"
  done
  for j in stone wood metal cloth water; do
    mkdir -p "$d/data/textures/$j"
    numbered_files stream 20 4096 "$MIB" 1024 "$d/data/textures/$j/tex%s.dds"
  done
  numbered_files stream 12 6144 $((2 * MIB)) 1024 "$d/data/audio/track%s.ogg"
  for j in en tr de fr es; do
    mkdir -p "$d/data/text/$j"
    numbered_files text 6 204800 20480 1 "$d/data/text/$j/strings%s.txt"
  done
  numbered_files pattern 40 16384 512 1 "$d/data/shaders/shader%s.bin"
  numbered_files stream 20 8192 200 1 "$d/data/ui/icon%s.png"
  settings_and_flag "$d"
}

update() { # update V1 V2
  next_version "$1" "$2"
  local d="$2" i
  # Edited in the middle, sizes unchanged: 16 files.
  overwrite "$d/bin/Kestrune.exe" $((20 * MIB)) "$MIB" stream
  for i in 03 07 11 15; do overwrite "$d/bin/module$i.dll" 300000 200000 stream; done
  overwrite "$d/data/paks/pak02.pak" $((40 * MIB)) $((2 * MIB)) text
  for i in north/map04 north/map09 north/map15 south/map02 south/map12; do
    overwrite "$d/data/maps/$i.dat" 400000 65536 text
  done
  for i in stone/tex02 stone/tex06 stone/tex10 wood/tex05 wood/tex11; do
    overwrite "$d/data/textures/$i.dds" 500000 40000 stream
  done
  # Appended to: 7 files.
  for i in en/strings01 en/strings02 en/strings03 en/strings04 tr/strings01 tr/strings02; do
    text 20000 >>"$d/data/text/$i.txt"
  done
  stream 300000 >>"$d/data/audio/track12.ogg"
  # New: 8 files, four of them in a new folder.
  mkdir -p "$d/data/maps/islands"
  for i in 01 02 03 04; do text 1500000 >"$d/data/maps/islands/map$i.dat"; done
  for i in 41 42 43; do pattern 9000 >"$d/data/shaders/shader$i.bin"; done
  stream $((3 * MIB)) >"$d/data/audio/track13.ogg"
  # Removed: 3 files.
  rm "$d/data/textures/cloth/tex20.dds" "$d/data/shaders/shader40.bin" "$d/data/ui/icon20.png"
}

case "${1:-}" in
  game) open_streams 1 && game "$2" ;;
  update) open_streams 2 && update "$2" "$3" ;;
  *)
    echo "usage: bench-game.sh game DIR | update V1 V2" >&2
    exit 2
    ;;
esac

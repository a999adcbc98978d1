#!/usr/bin/env bash
# A game of many small files, for the no-op reinstall at the scale a real game reaches: COUNT
# files (50000 by default) of 40 to 300 bytes each, 500 to a folder, every one different; and
# the launch executable the release names.
#   many-files.sh DIR [COUNT]
# The same arguments always give the same bytes.
set -euo pipefail
dir="$1"
count="${2:-50000}"
mkdir -p "$dir/bin"
printf 'kestrune many-files launcher\n' >"$dir/bin/Kestrune.exe"
awk -v dir="$dir" -v count="$count" 'BEGIN {
  for (i = 0; i < count; i++) {
    folder = sprintf("%s/data/set%03d", dir, int(i / 500))
    if (i % 500 == 0) system("mkdir -p " folder)
    path = sprintf("%s/item%05d.txt", folder, i)
    line = sprintf("item %05d of the kestrune many-files bench\n", i)
    body = ""
    for (n = 0; n <= (i * 7919) % 7; n++) body = body line
    printf "%s", body > path
    close(path)
  }
}'

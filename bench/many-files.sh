#!/usr/bin/env bash
# A game of many small files, at the scale a real game reaches: COUNT files (50000 by default)
# of 40 to 4000 bytes each (about 100 MB for 50000), 100 to a folder in nested folders
# (data/setNNN/partN/), every one different; and the launch executable the release names.
# VERSION 2 is the same game with every tenth file edited (10 %).
#   many-files.sh DIR [COUNT] [VERSION]
# The same arguments always give the same bytes.
set -euo pipefail
dir="$1"
count="${2:-50000}"
version="${3:-1}"
mkdir -p "$dir/bin"
printf 'kestrune many-files launcher\n' >"$dir/bin/Kestrune.exe"
awk -v dir="$dir" -v count="$count" -v version="$version" 'BEGIN {
  for (i = 0; i < count; i++) {
    folder = sprintf("%s/data/set%03d/part%d", dir, int(i / 500), int(i / 100) % 5)
    if (i % 100 == 0) system("mkdir -p " folder)
    path = sprintf("%s/item%05d.txt", folder, i)
    edited = version == 2 && i % 10 == 3 ? " (edited in version 2)" : ""
    line = sprintf("item %05d of the kestrune many-files bench%s\n", i, edited)
    size = 40 + (i * 7919) % 3961
    body = line
    while (length(body) < size) body = body line
    printf "%s", substr(body, 1, size) > path
    close(path)
  }
}'

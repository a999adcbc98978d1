#!/usr/bin/env bash
# windows-publish-check.sh LINUX_BUILD WINDOWS_BUILD: publishes one sample release with the
# Linux kst-release and with kst-release.exe under wine, same folder, key and dates, and fails
# unless the two published trees are byte for byte the same.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
linux_tool="$1/bin/kst-release"
# wine takes its prefix only as an absolute path.
windows_build="$(cd "$2" && pwd)"
windows_tool="$windows_build/bin/kst-release.exe"
wine_prefix="$windows_build/wine-prefix"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bash "$root/tests/fixtures/sample-tree.sh" "$work/tree" 7
"$linux_tool" keygen "$work/key.pem" --label "publish check" >"$work/keygen.log" 2>&1 ||
  { cat "$work/keygen.log" >&2; exit 1; }
options=(--package game --version 3 --launch bin/Kestrune.exe --created 2026-01-01T00:00:00Z
  --not-after 2036-01-01T00:00:00Z --zstd-level 3 --threads 2)
"$linux_tool" publish --key "$work/key.pem" "${options[@]}" "$work/tree" "$work/linux" \
  >"$work/linux.log"
# wine maps / to drive Z:.
"$root/scripts/wine-run.sh" "$wine_prefix" "$windows_tool" publish --key "Z:$work/key.pem" \
  "${options[@]}" "Z:$work/tree" "Z:$work/windows" >"$work/windows.log"

if ! diff -r "$work/linux" "$work/windows"; then
  echo "kst-release.exe published other bytes than kst-release" >&2
  exit 1
fi
files=$(find "$work/linux" -type f | wc -l)
bytes=$(du -sb "$work/linux" | cut -f1)
echo "kst-release.exe under wine and kst-release published the same $files files ($bytes bytes)"

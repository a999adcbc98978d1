#!/usr/bin/env bash
# window-shots.sh [BUILD_DIR]: README's pictures of every screen of the installer window in both
# languages, and of its main screens at 150 % display scaling, copied into docs/ from the shots the real-window tests (installer_window_test) kept
# in BUILD_DIR/window-shots; run those tests first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
shots="${1:-$root/build}/window-shots"
missing=0
for screen in welcome folder installing done message stop \
  welcome-150 folder-150 installing-150 done-150; do
  for language in en tr; do
    if [ -f "$shots/$screen-$language.png" ]; then
      cp "$shots/$screen-$language.png" "$root/docs/window-$screen-$language.png"
    else
      echo "missing: $shots/$screen-$language.png" >&2
      missing=1
    fi
  done
done
exit "$missing"

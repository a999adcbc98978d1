#!/usr/bin/env bash
# The Windows setup program under wine beside a program that holds every new file of the root as
# an on-access antivirus scanner does (tests/support/file_holder.cpp: opened as soon as its writer
# lets it, with only reading shared, for a random 10 ms to 2 s): a fresh install, an update, a
# repair and the quiet uninstall all complete, against the end-to-end content server
# (tests/fixtures/setup-release.sh, already started).
#   wine-held-files.sh BUILD_DIR SETUP_EXE POWERSHELL_STANDIN_EXE HOLDER_EXE
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"; setup="$2"; standin="$3"; holder="$4"
fixture="$here/../fixtures/setup-release.sh"
content="$build/setup-content"
prefix="$build/wine-prefix"
run="$here/../../scripts/wine-run.sh"
work_name="kst-held-$$"
work="$prefix/drive_c/$work_name"
failures=0
holder_pid=""

stop_holder() {
  [ -n "$holder_pid" ] || return 0
  touch "$work/holder-stop"
  wait "$holder_pid" || true
  holder_pid=""
}
cleanup() { stop_holder; rm -rf "$work"; }
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
"$run" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true  # prefix made
mkdir -p "$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0"
cp "$standin" "$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# program EXPECTED_EXIT PROGRAM ARGUMENTS...
program() {
  local expected="$1" status=0
  shift
  KST_STANDIN_OUT="C:\\$work_name\\standin.txt" "$run" "$prefix" "$@" >/dev/null 2>&1 ||
    status=$?
  [ "$status" -eq "$expected" ] || fail "$(basename "$1") ${*:2} exited $status, expected $expected"
}
digests() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
same_tree() {  # same_tree INSTALLED SOURCE
  [ "$(digests "$1")" = "$(digests "$2")" ] || fail "$1 differs from $2"
}

root_win="C:\\$work_name\\Games\\KST"
root="$work/Games/KST"
"$run" "$prefix" "$holder" "C:\\$work_name\\Games" "C:\\$work_name\\holder-ready" \
  "C:\\$work_name\\holder-stop" "C:\\$work_name\\holder-report" ${KST_HOLDER_SEED:-} \
  >/dev/null 2>&1 &
holder_pid=$!
for _ in $(seq 1 600); do [ -e "$work/holder-ready" ] && break; sleep 0.1; done
[ -e "$work/holder-ready" ] || { echo "FAIL: the holder did not start" >&2; exit 1; }

echo "== fresh install"
"$fixture" reset "$build"
program 0 "$setup" --quiet --root "$root_win"
same_tree "$root/packages/launcher/1" "$content/launcher-1"
same_tree "$root/packages/game/1" "$content/game-1"
cmp -s "$root/KST-Uninstall.exe" "$setup" || fail "KST-Uninstall.exe is not the setup program"

echo "== update to version 2"
"$fixture" point "$build" game 2
program 0 "$setup" --quiet --root "$root_win"
same_tree "$root/packages/game/2" "$content/game-2"

echo "== repair of a lost file"
lost="$(cd "$root/packages/game/2" && find . -type f | sort | head -n 1)"
chmod u+w "$root/packages/game/2/$(dirname "$lost")"
rm -f "$root/packages/game/2/$lost"
program 0 "$setup" --quiet --root "$root_win"
same_tree "$root/packages/game/2" "$content/game-2"

echo "== quiet uninstall"
rm -f "$work/standin.txt"
program 0 "$root/KST-Uninstall.exe" --quiet
for _ in $(seq 1 100); do [ -e "$work/standin.txt" ] && break; sleep 0.1; done
[ -e "$work/standin.txt" ] || fail "the uninstaller started no removal"

stop_holder
held="$(sed -n 's/^held=//p' "$work/holder-report" 2>/dev/null || true)"
seed="$(sed -n 's/^seed=//p' "$work/holder-report" 2>/dev/null || true)"
echo "the holder held $held files (seed $seed; KST_HOLDER_SEED=$seed repeats its times)"
# A holder that held nothing would prove nothing.
[ "${held:-0}" -gt 0 ] || fail "the holder held no file"
if [ "$failures" -ne 0 ]; then
  echo "wine-held-files: $failures failures" >&2
  exit 1
fi
echo "wine-held-files: all cases passed"

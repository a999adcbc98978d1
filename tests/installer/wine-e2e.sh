#!/usr/bin/env bash
# The Windows setup program under wine against the end-to-end content server
# (tests/fixtures/setup-release.sh, already started): quiet install, reinstall, update, offline
# use, refused releases, unusable roots, a running launcher, a root of letters from outside any
# ANSI code page and the quiet uninstall, with Windows paths.
#   wine-e2e.sh BUILD_DIR SETUP_EXE POWERSHELL_STANDIN_EXE
# The stand-in answers for powershell.exe (wine has none) and records the registration's
# variables, so that the driver's script step is seen to run with the right root.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"; setup="$2"; standin="$3"
fixture="$here/../fixtures/setup-release.sh"
content="$build/setup-content"
prefix="$build/wine-prefix"
work_name="kst-e2e-$$"
# C: of the prefix as Linux sees it; the program sees C:\<work_name>.
work="$prefix/drive_c/$work_name"
failures=0

cleanup() { rm -rf "$work"; }
trap cleanup EXIT
rm -rf "$work"
mkdir -p "$work"
# The program runs the system's PowerShell by its full path; in this prefix that is the stand-in.
"$here/../../scripts/wine-run.sh" "$prefix" cmd /c exit 0 >/dev/null 2>&1 || true  # prefix made
mkdir -p "$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0"
cp "$standin" "$prefix/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# setup EXPECTED_EXIT ARGUMENTS...
setup() {
  local expected="$1" status=0
  shift
  KST_STANDIN_OUT="C:\\$work_name\\standin.txt" \
    "$here/../../scripts/wine-run.sh" "$prefix" "$setup" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq "$expected" ] || fail "KST-Setup.exe $* exited $status, expected $expected"
}
digests() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
same_tree() {  # same_tree INSTALLED SOURCE
  [ "$(digests "$1")" = "$(digests "$2")" ] || fail "$1 differs from $2"
}
pack_lines() { grep -c '/packs/' "$content/server/access.log" || true; }
unhex() { printf '%s' "$1" | xxd -r -p; }

root_win="C:\\$work_name\\Games\\KST"
root="$work/Games/KST"

echo "== fresh install"
"$fixture" reset "$build"
setup 0 --quiet --root "$root_win"
same_tree "$root/packages/launcher/1" "$content/launcher-1"
same_tree "$root/packages/game/1" "$content/game-1"
cmp -s "$root/KestruneLauncher.exe" "$content/launcher-1/KestruneLauncher.exe" ||
  fail "KestruneLauncher.exe is not the launcher's"
cmp -s "$root/KST-Uninstall.exe" "$setup" || fail "KST-Uninstall.exe is not the setup program"
json_root="$(printf '%s' "$root_win" | sed 's/\\/\\\\/g')"
[ "$(cat "$root/.kst-install.json")" = \
  "{\"product\":\"kestrune-install-v1\",\"root\":\"$json_root\",\"version\":\"1.0.27\"}" ] ||
  fail "marker: $(cat "$root/.kst-install.json")"
recorded_root="$(sed -n 's/^env:KST_INSTALL_ROOT=//p' "$work/standin.txt")"
[ "$(unhex "$recorded_root")" = "$root_win" ] || fail "registration ran for '$(unhex "$recorded_root")'"

echo "== reinstall with nothing new"
before="$(pack_lines)"
setup 0 --quiet --root "$root_win"
[ "$(pack_lines)" = "$before" ] || fail "the reinstall fetched packs"

echo "== update to version 2"
"$fixture" point "$build" game 2
setup 0 --quiet --root "$root_win"
same_tree "$root/packages/game/2" "$content/game-2"
[ ! -e "$root/packages/game/1" ] || fail "version 1 was kept"

echo "== offline"
"$fixture" stop "$build"
setup 0 --quiet --root "$root_win"
setup 226 --quiet --root "C:\\$work_name\\Offline\\KST"
"$fixture" restart "$build"

echo "== refused releases"
"$fixture" reset "$build"
"$fixture" point "$build" game 1
# Older than the installed version 2, which is sound: it stays, and nothing is fetched.
setup 0 --quiet --root "$root_win"
same_tree "$root/packages/game/2" "$content/game-2"
"$fixture" reset "$build"
"$fixture" publish "$build" 3 2025-01-01T00:00:00Z 1
setup 229 --quiet --root "$root_win"  # expired
same_tree "$root/packages/game/2" "$content/game-2"

echo "== unusable roots"
mkdir -p "$work/Foreign/KST" && echo mine > "$work/Foreign/KST/save.dat"
setup 201 --quiet
setup 201 --quiet --root "C:\\$work_name"
setup 201 --quiet --root "$work_name\\Games\\KST"
setup 204 --quiet --root "C:\\$work_name\\Foreign\\KST"
echo x > "$work/file"
setup 202 --quiet --root "C:\\$work_name\\file\\KST"

echo "== a running launcher"
"$fixture" reset "$build"
"$fixture" point "$build" game 2
# The player's launcher as a program running from root\KestruneLauncher.exe: the stand-in, which
# runs until told to stop.
cp "$standin" "$root/KestruneLauncher.exe"
rm -f "$work/linger-ready" "$work/linger-stop"
"$here/../../scripts/wine-run.sh" "$prefix" "$root_win\\KestruneLauncher.exe" --linger \
  "C:\\$work_name\\linger-ready" "C:\\$work_name\\linger-stop" >/dev/null 2>&1 &
linger=$!
for _ in $(seq 1 600); do [ -e "$work/linger-ready" ] && break; sleep 0.1; done
[ -e "$work/linger-ready" ] || fail "the launcher stand-in did not start"
setup 228 --quiet --root "$root_win"
status=0
"$here/../../scripts/wine-run.sh" "$prefix" "$root_win\\KST-Uninstall.exe" --quiet >/dev/null 2>&1 ||
  status=$?
[ "$status" -eq 222 ] || fail "the uninstaller beside a running launcher exited $status, expected 222"
touch "$work/linger-stop"
wait "$linger" || true
[ -e "$root/.kst-install.json" ] || fail "the installation went while its launcher ran"
setup 0 --quiet --root "$root_win"
cmp -s "$root/KestruneLauncher.exe" "$content/launcher-1/KestruneLauncher.exe" ||
  fail "the closed launcher was not replaced"

echo "== a root of Turkish letters, CJK, an emoji and spaces"
# Typed with a trailing separator; the program keeps the root without it.
wide_win="C:\\$work_name\\Users\\Çağlar Özğür İşık\\游戏 ゲーム 🎮\\KST"
wide="$work/Users/Çağlar Özğür İşık/游戏 ゲーム 🎮/KST"
setup 0 --quiet --root "$wide_win\\"
same_tree "$wide/packages/game/2" "$content/game-2"
json_wide="$(printf '%s' "$wide_win" | sed 's/\\/\\\\/g')"
[ "$(cat "$wide/.kst-install.json")" = \
  "{\"product\":\"kestrune-install-v1\",\"root\":\"$json_wide\",\"version\":\"1.0.27\"}" ] ||
  fail "marker: $(cat "$wide/.kst-install.json")"
recorded_root="$(sed -n 's/^env:KST_INSTALL_ROOT=//p' "$work/standin.txt")"
[ "$(unhex "$recorded_root")" = "$wide_win" ] ||
  fail "registration ran for '$(unhex "$recorded_root")'"
grep -qx 'encoding=named' "$work/standin.txt" || fail "the registration names no encoding"
# Started from inside the root, as Explorer starts it: the removal script must not run there.
status=0
(cd "$wide" && KST_STANDIN_OUT="C:\\$work_name\\wide-removal.txt" \
  "$here/../../scripts/wine-run.sh" "$prefix" "$wide_win\\KST-Uninstall.exe" --quiet \
  >/dev/null 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "the uninstaller in the wide root exited $status"
for _ in $(seq 1 100); do [ -e "$work/wide-removal.txt" ] && break; sleep 0.1; done
recorded_root="$(sed -n 's/^env:KST_INSTALL_ROOT=//p' "$work/wide-removal.txt" 2>/dev/null || true)"
[ "$(unhex "$recorded_root")" = "$wide_win" ] ||
  fail "the removal ran for '$(unhex "$recorded_root")'"
grep -qx 'encoding=named' "$work/wide-removal.txt" || fail "the removal reads the marker in ANSI"
recorded_cwd="$(sed -n 's/^cwd=//p' "$work/wide-removal.txt" 2>/dev/null || true)"
[ "$(unhex "$recorded_cwd" | tr 'A-Z' 'a-z')" = 'c:\windows\system32' ] ||
  fail "the removal ran in '$(unhex "$recorded_cwd")'"

echo "== roots typed as Windows reads them install and uninstall"
# Either separator, a trailing dot or space, another letter case: Windows opens one folder for
# each, and its marker and registration must name it as the uninstaller in it finds it.
work_upper="$(printf '%s' "$work_name" | tr 'a-z' 'A-Z')"
mkdir -p "$work/Spelled"
spelled_win="C:\\$work_name\\Spelled"
# Each is removed by its uninstaller as the registration's command names it, the last one as a
# player may start it, in another case.
for pair in "C:/$work_name/Spelled/Slash|Slash" "C:\\$work_name\\Spelled\\Dot.|Dot" \
  "C:\\$work_name\\Spelled\\Space |Space" "c:\\$work_upper\\SPELLED\\Case|Case"; do
  typed="${pair%|*}" name="${pair##*|}"
  rm -f "$work/standin.txt" "$work/spelled-removal.txt"
  setup 0 --quiet --root "$typed"
  [ -d "$work/Spelled/$name/packages/game" ] || fail "'$typed' did not install into Spelled\\$name"
  json_spelled="$(printf '%s' "$spelled_win\\$name" | sed 's/\\/\\\\/g')"
  [ "$(cat "$work/Spelled/$name/.kst-install.json")" = \
    "{\"product\":\"kestrune-install-v1\",\"root\":\"$json_spelled\",\"version\":\"1.0.27\"}" ] ||
    fail "marker of '$typed': $(cat "$work/Spelled/$name/.kst-install.json")"
  recorded_root="$(sed -n 's/^env:KST_INSTALL_ROOT=//p' "$work/standin.txt")"
  [ "$(unhex "$recorded_root")" = "$spelled_win\\$name" ] ||
    fail "'$typed' registered '$(unhex "$recorded_root")'"
  uninstaller="$spelled_win\\$name\\KST-Uninstall.exe"
  [ "$name" != Case ] || uninstaller="c:\\$work_upper\\spelled\\CASE\\kst-uninstall.exe"
  status=0
  KST_STANDIN_OUT="C:\\$work_name\\spelled-removal.txt" \
    "$here/../../scripts/wine-run.sh" "$prefix" "$uninstaller" --quiet >/dev/null 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || fail "$uninstaller --quiet after '$typed' exited $status"
  for _ in $(seq 1 100); do [ -e "$work/spelled-removal.txt" ] && break; sleep 0.1; done
  recorded_root="$(sed -n 's/^env:KST_INSTALL_ROOT=//p' "$work/spelled-removal.txt" 2>/dev/null || true)"
  [ "$(unhex "$recorded_root")" = "$spelled_win\\$name" ] ||
    fail "the removal after '$typed' ran for '$(unhex "$recorded_root")'"
  [ ! -e "$work/Spelled/$name/packages" ] || fail "$uninstaller left the packages"
done

echo "== a root too long for the game"
long_win="C:\\$work_name\\Long"
while [ "${#long_win}" -lt 250 ]; do long_win="$long_win\\kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"; done
status=0
"$here/../../scripts/wine-run.sh" "$prefix" "$setup" --quiet --root "$long_win" \
  >/dev/null 2>"$work/long.txt" || status=$?
[ "$status" -eq 201 ] || fail "a root of ${#long_win} characters exited $status, expected 201"
if grep -q "too long" "$work/long.txt"; then
  grep -q "The folder's path is too long for the game: it may have at most [0-9]* characters" \
    "$work/long.txt" || fail "the long root's message: $(cat "$work/long.txt")"
else
  echo "(the message of a quiet run is not shown under wine: exit code only)"
fi

echo "== quiet uninstall"
status=0
KST_STANDIN_OUT="C:\\$work_name\\removal.txt" \
  "$here/../../scripts/wine-run.sh" "$prefix" "$root/KST-Uninstall.exe" --quiet >/dev/null 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "KST-Uninstall.exe --quiet exited $status"
for _ in $(seq 1 100); do [ -e "$work/removal.txt" ] && break; sleep 0.1; done
recorded_pid="$(sed -n 's/^env:KST_WAIT_PID=//p' "$work/removal.txt" 2>/dev/null || true)"
[ -n "$recorded_pid" ] && [ "$recorded_pid" != unset ] || fail "the removal script got no KST_WAIT_PID"

if [ "$failures" -ne 0 ]; then
  echo "wine-e2e: $failures failures" >&2
  exit 1
fi
echo "wine-e2e: all cases passed"

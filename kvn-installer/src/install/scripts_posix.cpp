// The sh forms of the scripts. Every expansion is quoted, and text from the environment reaches
// awk only through ENVIRON, so no root, however spelt, can become code. Entries of the profile
// are freedesktop .desktop files: launchers on the desktop and in the applications menu, and an
// uninstall entry beside them that records the install location.
#include "install/scripts.h"

#include <string>

namespace kvn::installer {
namespace {

// Shared head of the registration and removal scripts: an awk program (run with LC_ALL=C, so it
// works on bytes) that normalises a path the way GetFullPath(...).TrimEnd('\') does (absolute,
// "." and ".." resolved as text, repeated and trailing separators dropped, links not resolved),
// and escapes text for .desktop values and Exec arguments.
//
// Every tool works on bytes (LC_ALL=C): a root is UTF-8 text and goes into the entries and their
// comparisons unchanged, whatever the player's locale would make of it.
constexpr std::string_view kHead = R"KST(set -eu
LC_ALL=C
export LC_ALL
kst_awk='
function norm(p, cwd,   n, parts, out, i, k, seg) {
  if (substr(p, 1, 1) != "/") p = cwd "/" p
  n = split(p, parts, "/")
  k = 0
  for (i = 1; i <= n; i++) {
    seg = parts[i]
    if (seg == "" || seg == ".") continue
    if (seg == "..") { if (k > 0) k--; continue }
    out[++k] = seg
  }
  p = ""
  for (i = 1; i <= k; i++) p = p "/" out[i]
  return p == "" ? "/" : p
}
function desk(s,   out, i, c) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") out = out "\\\\"
    else if (c == "\n") out = out "\\n"
    else if (c == "\t") out = out "\\t"
    else if (c == "\r") out = out "\\r"
    else out = out c
  }
  return out
}
function execarg(s,   out, i, c) {
  out = "\""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\"" || c == "`" || c == "$" || c == "\\") out = out "\\" c
    else if (c == "%") out = out "%%"
    else out = out c
  }
  return desk(out "\"")
}
BEGIN {
  mode = ENVIRON["KST_MODE"]; p = ENVIRON["KST_TEXT"]
  if (mode == "norm") printf "%s.", norm(p, ENVIRON["KST_CWD"])
  else if (mode == "desk") printf "%s.", desk(p)
  else if (mode == "exec") printf "%s.", execarg(p)
  else exit 2
}'
kst_cwd=$(pwd && printf .)
kst_cwd=${kst_cwd%.}
kst_cwd=${kst_cwd%?}
kst_text() {
  kst_out=$(LC_ALL=C KST_MODE="$1" KST_TEXT="$2" KST_CWD="$kst_cwd" awk "$kst_awk") || exit 1
  kst_out=${kst_out%.}
}
kst_text norm "$KST_INSTALL_ROOT"
root=$kst_out
desktop=
if command -v xdg-user-dir >/dev/null 2>&1; then desktop=$(xdg-user-dir DESKTOP 2>/dev/null) || desktop=; fi
[ -n "$desktop" ] || desktop=$HOME/Desktop
applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
kst_text exec "$root/KestruneLauncher.exe"
launcher_exec=$kst_out
kst_text desk "$root"
root_entry=$kst_out
)KST";

// Each entry is written whole to a temporary beside it and renamed into place. The temporary is
// made by mktemp: created only where nothing is, under a name no other program can guess, then
// given the mode the umask gives a new file.
constexpr std::string_view kRegistrationTail = R"KST(kst_text desk "$root/KST-Uninstall.exe"
icon=$kst_out
kst_text exec "$root/KST-Uninstall.exe"
uninstall_exec=$kst_out
kst_text desk "$KST_INSTALL_VERSION"
version=$kst_out
kst_write() {
  mkdir -p -- "$1"
  kst_temporary=$(mktemp -- "$1/$2.tmp-XXXXXXXXXX")
  cat > "$kst_temporary"
  chmod "$(printf %o $((0666 & ~$(umask))))" "$kst_temporary"
  mv -f -- "$kst_temporary" "$1/$2"
}
for folder in "$desktop" "$applications"; do
  kst_write "$folder" Kestrune.desktop <<KST_ENTRY
[Desktop Entry]
Type=Application
Name=Kestrune
Exec=$launcher_exec
Path=$root_entry
Icon=$icon
Terminal=false
KST_ENTRY
done
kst_write "$applications" kestrune-uninstall.desktop <<KST_ENTRY
[Desktop Entry]
Type=Application
Name=Uninstall Kestrune
Exec=$uninstall_exec --uninstall
Path=$root_entry
Icon=$icon
Terminal=false
X-Kestrune-DisplayName=Kestrune
X-Kestrune-Publisher=Kestrune
X-Kestrune-DisplayVersion=$version
X-Kestrune-InstallLocation=$root_entry
KST_ENTRY
)KST";

// The uninstaller has removed the whole installation itself, marker and its own file last (a
// running program's file may go here), through the root it held open; what is left to the script
// is the profile's entries that name this root, and the root once it is empty, after the
// uninstaller has ended, as on Windows.
constexpr std::string_view kRemovalTail = R"KST(kst_throw() {
  printf '%s\n' "$1" >&2
  exit 1
}
[ "$root" != / ] || kst_throw I301
kst_wait() {
  while kill -0 "$1" 2>/dev/null; do
    kst_state=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    kst_state=${kst_state##*) }
    case $kst_state in Z*|X*) return 0 ;; esac
    sleep 0.1
  done
}
case ${KST_WAIT_PID:-} in
  '') ;;
  *[!0-9]*|0*) kst_throw 'KST_WAIT_PID is no process id' ;;
  *) kst_wait "$KST_WAIT_PID" ;;
esac
entry=$applications/kestrune-uninstall.desktop
if [ -f "$entry" ] && grep -Fxq -e "X-Kestrune-InstallLocation=$root_entry" -- "$entry"; then
  rm -f -- "$entry"
fi
for link in "$desktop/Kestrune.desktop" "$applications/Kestrune.desktop"; do
  if [ -f "$link" ] && grep -Fxq -e "Exec=$launcher_exec" -- "$link"; then rm -f -- "$link"; fi
done
rmdir -- "$root" 2>/dev/null || true
)KST";

// pkexec runs the program in its own process once the user has authenticated, and returns only
// when the program ends; Start-Process returns as soon as the elevated program has started. So
// pkexec runs in the background and the script watches it: once its process has become the
// setup program (its first argument is neither "pkexec" nor "/bin/sh", which the background
// process is until it has started pkexec) the elevated program has started and the script ends
// with 0; when pkexec ends first, its status (126 declined, 127 no authority or no agent) is the
// script's. (Watched while it was still the shell, a refusal was once taken for a start.)
constexpr std::string_view kPosixElevation = R"KST(set -u
pkexec "$KST_SETUP_EXE" --start --root "$KST_INSTALL_ROOT" </dev/null >/dev/null 2>&1 &
pid=$!
while :; do
  state=$(cat "/proc/$pid/stat" 2>/dev/null) || state=
  state=${state##*) }
  case $state in
    ''|Z*|X*)
      wait "$pid"
      exit $?
      ;;
  esac
  first=$(tr '\000' '\n' < "/proc/$pid/cmdline" 2>/dev/null | head -n 1) || first=
  case $first in
    ''|pkexec|/bin/sh) ;;
    *) exit 0 ;;
  esac
  sleep 0.1
done
)KST";

}  // namespace

std::string_view registration_script() {
  static const std::string text = std::string(kHead) + std::string(kRegistrationTail);
  return text;
}

std::string_view removal_script() {
  static const std::string text = std::string(kHead) + std::string(kRemovalTail);
  return text;
}

std::string_view elevation_script() {
  return kPosixElevation;
}

bool script_removes_uninstaller() {
  return false;
}

host::LaunchSpec script_command(std::string_view script, bool) {
  host::LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", std::string(script)};
  // Outside every install root, as on Windows, where a working folder cannot be removed.
  spec.working_directory = "/";
  return spec;
}

}  // namespace kvn::installer

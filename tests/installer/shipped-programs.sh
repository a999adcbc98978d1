#!/usr/bin/env bash
# The Windows programs as they are shipped after the Windows step (./kst windows): signed with
# Authenticode by the test PKI's code-signing certificate, carrying their version resource,
# stripped, with their symbols beside them in NAME.exe.debug, importing at start only libraries
# the loader takes from the system folder, and still running under wine.
#   shipped-programs.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
pki="$build/test-pki"
objdump=x86_64-w64-mingw32-objdump
windres=x86_64-w64-mingw32-windres
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Windows' known DLLs (the KnownDLLs list of Windows 10 and 11), and ntdll, which the system maps
# into every process before anything is loaded: the loader takes them from the system folder
# whatever lies beside a program. Any other library a program imports at start would be looked
# for beside it first, so the programs delay-load those (KST_DELAY_LOADED_DLLS in
# cmake/WindowsPrograms.cmake).
known_dlls=" advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 \
msctf msvcrt normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 \
shlwapi user32 wldap32 ws2_32 "

# check PROGRAM DESCRIPTION
check() {
  local exe="$build/bin/$1" description="$2" name="${1%.exe}" out
  # The signature, checked against the test CA, and by it alone.
  if ! out="$(osslsigncode verify -CAfile "$pki/ca.pem" -in "$exe" 2>&1)"; then
    fail "$1: the signature does not verify against the test CA (run ./kst windows, which signs):"
    echo "$out" >&2
  else
    grep -q '^Signature verification: ok' <<< "$out" || fail "$1: no verified signature"
    grep -q 'Subject: /CN=Kestrune Test Code Signing/O=Kestrune' <<< "$out" ||
      fail "$1: signed by another certificate"
    grep -q "Text description: $description" <<< "$out" || fail "$1: signature's description"
  fi
  if osslsigncode verify -CAfile "$pki/other-ca.pem" -in "$exe" > /dev/null 2>&1; then
    fail "$1: the signature verifies against an unrelated CA too"
  fi

  # The version resource as the file holds it, read back into resource-script form.
  out="$("$windres" -J coff -i "$exe" -O rc 2>&1)" || fail "$1: resources unreadable: $out"
  for line in 'FILEVERSION 1, 0, 27, 0' 'PRODUCTVERSION 1, 0, 27, 0' \
    'VALUE "CompanyName", "Kestrune"' 'VALUE "ProductName", "Kestrune"' \
    "VALUE \"FileDescription\", \"$description\"" 'VALUE "FileVersion", "1.0.27"' \
    'VALUE "ProductVersion", "1.0.27"' "VALUE \"OriginalFilename\", \"$1\"" \
    "VALUE \"InternalName\", \"$name\""; do
    grep -qF "$line" <<< "$out" || fail "$1: the version resource lacks $line"
  done

  # No debug sections and no symbols in the program; they are in the file it names.
  ! "$objdump" -h "$exe" | grep -q ' \.debug_' || fail "$1 carries debug sections"
  "$objdump" -t "$exe" | grep -q '^no symbols' || fail "$1 carries a symbol table"
  local link
  link="$(mktemp)"
  x86_64-w64-mingw32-objcopy --dump-section ".gnu_debuglink=$link" "$exe" "$link.copy" 2>/dev/null || :
  [ "$(tr '\0' '\n' < "$link" | head -n 1)" = "$1.debug" ] || fail "$1 does not name $1.debug"
  rm -f "$link" "$link.copy"
  [ "$("$objdump" -t "$exe.debug" 2>/dev/null | grep -c ' main$')" -ge 1 ] ||
    fail "$1.debug does not hold the program's symbols"

  local dll
  for dll in $("$objdump" -p "$exe" | awk '/DLL Name:/ {print tolower($3)}'); do
    case "$known_dlls" in
      *" ${dll%.dll} "*) ;;
      *) fail "$1 imports $dll at start, which is no known DLL: delay-load it" ;;
    esac
  done
}

check KST-Setup.exe "Kestrune Setup"
check kst-release.exe "Kestrune release tool"

# Signed and stripped, both still run: the release tool prints its usage, and the setup program
# checks the folder it is given before anything else, refusing one below a file (I202).
wine_run() { "$(dirname "$0")/../../scripts/wine-run.sh" "$build/wine-prefix" "$@"; }
wine_run "$build/bin/kst-release.exe" help 2>/dev/null | grep -q upload-order ||
  fail "the shipped kst-release.exe does not run"
echo x > "$build/wine-prefix/drive_c/kst-shipped-file"
status=0
wine_run "$build/bin/KST-Setup.exe" --quiet --root 'C:\kst-shipped-file\Games\Kestrune' \
  > /dev/null 2>&1 || status=$?
[ "$status" -eq 202 ] || fail "the shipped KST-Setup.exe exited $status, expected 202"
rm -f "$build/wine-prefix/drive_c/kst-shipped-file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "KST-Setup.exe and kst-release.exe: signed, versioned 1.0.27, stripped; symbols beside them;"
echo "only known DLLs imported at start"

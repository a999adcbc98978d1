# The Windows build (`./kst windows`) and the Windows tier of `./kst test`: the mingw-w64 cross
# build, Authenticode signing of the shipped programs, their tests under wine.

source "$KST_ROOT/scripts/windows-libs.sh"

# Cross-compiles the project into build-windows/ (programs in build-windows/bin/).
cmd_windows() {
  cmd_deps
  local prefix start=$SECONDS
  log "Windows libraries"
  prefix="$(windows_libs_prefix)"
  log "Windows libraries ready after $((SECONDS - start)) s in $prefix"
  # Results found in an older prefix must not survive into a build against a new one.
  if [ -f build-windows/CMakeCache.txt ] &&
    ! grep -qxF "KST_MINGW_PREFIX:PATH=$prefix" build-windows/CMakeCache.txt; then
    rm -rf build-windows/CMakeCache.txt build-windows/CMakeFiles
  fi
  log "Windows build (Release) in build-windows/"
  configure_and_build build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DKST_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DKST_BENCH=OFF
  log "Signing the shipped programs with the test code-signing certificate"
  sign_windows_programs build-windows/bin build-windows/test-pki/codesign.pem \
    build-windows/test-pki/codesign.key
}

# The programs players and release engineers get, with the description their signature shows
# (the same as in their version resource).
declare -A KST_SHIPPED_PROGRAMS=(
  [KST-Setup.exe]="Kestrune Setup" [kst-release.exe]="Kestrune release tool")

# sign_windows_programs DIR CERT KEY [osslsigncode sign options...]: signs the shipped programs
# in DIR with Authenticode (SHA-256), in place. A program the build left as it was is signed
# anew, its old signature replaced. Here the step signs with the test PKI's throwaway
# certificate; README's release guide tells how the real one is used, offline.
sign_windows_programs() {
  local dir="$1" cert="$2" key="$3" exe
  shift 3
  for exe in "${!KST_SHIPPED_PROGRAMS[@]}"; do
    osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "${KST_SHIPPED_PROGRAMS[$exe]}" \
      "$@" -in "$dir/$exe" -out "$dir/$exe.signed" >/dev/null
    mv "$dir/$exe.signed" "$dir/$exe"
  done
}

# Ends the wine sessions of the build's prefixes. A session outlives its tests (wine's services
# wait for more programs), and one left behind by a program killed mid-run was seen to keep a
# core busy long after the tests, spoiling whatever ran next on the machine.
stop_wine_sessions() {
  local prefix
  for prefix in build-windows/wine-prefix build-windows/wine-prefix-window; do
    if [ -d "$prefix" ]; then WINEPREFIX="$PWD/$prefix" wineserver -k 2>/dev/null || true; fi
  done
}

# The Windows tier; runs after the Linux build: the publish check compares kst-release.exe with
# build/'s tool.
windows_test() {
  local start=$SECONDS status=0
  cmd_windows
  log "Windows tests under wine"
  run_ctest build-windows || status=$?
  stop_wine_sessions
  [ "$status" -eq 0 ] || return "$status"
  log "kst-release.exe under wine publishes what kst-release publishes"
  scripts/windows-publish-check.sh build build-windows
  stop_wine_sessions
  log "Windows step done in $((SECONDS - start)) s"
}

# The main job, sourced by `./kst demo` after the build into build/: a real quiet install and
# update with the setup program against nginx. It makes a release key and a CA, publishes a
# sample game of about 300 MiB and a launcher with kst-release, serves them over HTTPS, builds
# the setup program for that server (build/demo-setup/bin/KST-Setup.exe), installs into a fresh
# root, publishes version 2 with about a tenth of the files changed and updates, and checks
# every installed file against its source after each step. Everything it makes lives in
# build/demo/ (remade on every run) and build/demo-setup/; it stops the server it started.

demo_section() {
  if [ -t 1 ]; then printf '\n\033[1m== %s\033[0m\n' "$*"; else printf '\n== %s\n' "$*"; fi
}
demo_show() { # shows a command with the paths inside the clone made relative
  local text="$*"
  printf '$ %s\n' "${text//"$KST_ROOT/"/}"
}
demo_run() { # shows a command (paths shortened) and runs it
  demo_show "$@"
  "$@"
}
demo_run_last() { # LINES COMMAND...: shows the command and the last LINES lines of its output
  local lines="$1"
  shift
  demo_show "$@"
  "$@" | tail -n "$lines"
}
demo_fail() {
  echo "kst demo: $*" >&2
  return 1
}

demo_now() { date +%s.%N; }
# demo_calc EXPRESSION: floating-point arithmetic for the figures, printed with PRINTF-FORMAT.
demo_calc() { awk "BEGIN { printf \"$1\", $2 }"; }
demo_mib() { demo_calc '%.1f MiB' "$1 / 1048576"; }

# demo_tree_figures DIR...: "FILES BYTES" over every regular file below the folders.
demo_tree_figures() {
  find "$@" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }'
}

# demo_log_bytes LOG FIRST-LINE: requests and body bytes in the access log from FIRST-LINE on,
# as "REQUESTS BYTES PACK-REQUESTS PACK-BYTES".
demo_log_bytes() {
  tail -n "+$2" "$1" | awk '{ n++; b += $NF } $1 ~ /^\/update\/packs\// { pn++; pb += $NF }
    END { printf "%d %d %d %d\n", n, b, pn, pb }'
}

# demo_stored MANIFEST: the bytes of packs a full download of the release fetches.
demo_stored() {
  "$KST_ROOT/build/bin/kst-release" inspect "$1" | sed -n 's/^stored .*(\([0-9]*\))$/\1/p'
}

# A port for the content server that nothing listens on now; the setup program is built for it.
demo_free_port() {
  local port
  for port in $(seq 47810 47900); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  demo_fail "no free port between 47810 and 47900"
}

# demo_write_if_changed FILE: stdin into FILE unless FILE already holds those bytes, so that an
# unchanged setting does not rebuild the program.
demo_write_if_changed() {
  local new="$1.new"
  cat >"$new"
  if cmp -s "$new" "$1"; then rm -f "$new"; else mv "$new" "$1"; fi
}

# The setup program runs with a profile of its own inside the demo folder: its registration
# writes shortcuts there, never into the real user's. demo_setup_env puts that environment, as
# arguments of env(1), into DEMO_ENV (the install benchmark runs the program under GNU time).
demo_setup_env() {
  local name
  DEMO_ENV=()
  for name in $(compgen -e); do
    # XDG_RUNTIME_DIR stays: it holds the display's socket, not the profile.
    case "$name" in XDG_RUNTIME_DIR) ;; XDG_* | *_proxy | *_PROXY) DEMO_ENV+=(-u "$name") ;; esac
  done
  DEMO_ENV+=(HOME="$DEMO_HOME" XDG_DATA_HOME="$DEMO_HOME/.local/share"
    XDG_CONFIG_HOME="$DEMO_HOME/.config" XDG_CACHE_HOME="$DEMO_HOME/.cache")
}
demo_setup() { # ARGS...
  demo_setup_env
  env "${DEMO_ENV[@]}" "$DEMO_SETUP" "$@"
}

# demo_same_tree SOURCE INSTALLED: every file of SOURCE is in INSTALLED with the same bytes and
# nothing else is; the one mutable file carries the prefix the release gave it.
demo_same_tree() {
  local source="$1" installed="$2"
  diff -rq -x settings.cfg "$source" "$installed" || return 1
  if [ -f "$source/config/settings.cfg" ]; then
    cmp -s <(printf '\357\273\277'; cat "$source/config/settings.cfg") \
      "$installed/config/settings.cfg" || {
      echo "config/settings.cfg differs from its source with its prefix" >&2
      return 1
    }
  fi
}

# demo_verify ROOT GAME-VERSION GAME-SOURCE: the installed trees and the launcher in the root.
demo_verify() {
  local root="$1" version="$2" source="$3" figures
  demo_same_tree "$DEMO/launcher-1" "$root/packages/launcher/1" ||
    demo_fail "packages/launcher/1 differs from the launcher's source" || return 1
  cmp -s "$DEMO/launcher-1/KestruneLauncher.exe" "$root/KestruneLauncher.exe" ||
    demo_fail "KestruneLauncher.exe in the root differs from the launcher's" || return 1
  cmp -s "$DEMO_SETUP" "$root/KST-Uninstall.exe" ||
    demo_fail "KST-Uninstall.exe in the root is no copy of the setup program" || return 1
  demo_same_tree "$source" "$root/packages/game/$version" ||
    demo_fail "packages/game/$version differs from $(basename "$source")" || return 1
  figures="$(demo_tree_figures "$source" "$DEMO/launcher-1")"
  echo "verified: all ${figures% *} files of launcher 1 and game $version equal their sources" \
    "byte for byte (${figures#* } bytes), and so do the launcher and uninstaller in the root"
}

demo_stop_server() {
  "$KST_ROOT/tests/fixtures/content-server.sh" stop "$DEMO/nginx" 2>/dev/null || true
}

# demo_install TITLE: runs the quiet install or update into $DEMO_ROOT and reports its time in
# DEMO_SECONDS; on failure it shows the code and what the server saw.
demo_install() {
  local start code=0
  demo_show "HOME=build/demo/home $DEMO_SETUP --quiet --root $DEMO_ROOT"
  start="$(demo_now)"
  demo_setup --quiet --root "$DEMO_ROOT" || code=$?
  DEMO_SECONDS="$(demo_calc '%.2f' "$(demo_now) - $start")"
  if [ "$code" -ne 0 ]; then
    echo "the setup program failed with exit code $code (I$code); the server's last requests:" >&2
    tail -n 5 "$DEMO/nginx/access.log" >&2
    tail -n 5 "$DEMO/nginx/error.log" >&2
    return 1
  fi
  echo "exit code 0 after $DEMO_SECONDS s"
}

# Opens the installer window on the demo's root and returns when the user closes it; without a
# display, or when the window system cannot start, the step is skipped.
demo_window() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): skipped"
    return 0
  fi
  local code=0
  demo_show "HOME=build/demo/home $DEMO_SETUP --root $DEMO_ROOT"
  # The X authority file is found through HOME unless named, and HOME is the demo's.
  local xauthority="${XAUTHORITY:-$HOME/.Xauthority}"
  XAUTHORITY="$xauthority" demo_setup --root "$DEMO_ROOT" 2>"$DEMO/window.err" || code=$?
  if [ "$code" -eq 0 ]; then
    echo "the window was closed (exit code 0)"
  elif grep -q "not part of this build" "$DEMO/window.err"; then
    echo "skipped: $(cat "$DEMO/window.err")"
  else
    # Exit code 1: the window system could not start (a display that does not answer, say).
    # The install and the update above stand; the window is an extra.
    cat "$DEMO/window.err"
    echo "the window could not open (exit code $code): skipped"
  fi
}

kst_demo() {
  local tool="$KST_ROOT/build/bin/kst-release"
  local fixtures="$KST_ROOT/tests/fixtures"
  local variant="$KST_ROOT/build/demo-setup"
  DEMO="$KST_ROOT/build/demo"
  DEMO_HOME="$DEMO/home"
  DEMO_ROOT="$DEMO/root/Kestrune"
  DEMO_SETUP="$variant/bin/KST-Setup.exe"
  local served="$DEMO/served"
  [ -x "$tool" ] || demo_fail "$tool is missing; build first" || return 1
  # A server left by an interrupted run goes first, then everything the run made.
  demo_stop_server
  rm -rf "$DEMO"
  mkdir -p "$DEMO" "$DEMO_HOME" "$variant"
  trap demo_stop_server EXIT
  trap 'exit 130' INT TERM

  demo_section "1. A release key and a CA for the demo (made fresh on every run)"
  local line
  demo_show "$tool" keygen "$DEMO/release-key.pem" --label "kestrune demo key"
  line="$("$tool" keygen "$DEMO/release-key.pem" --label "kestrune demo key" | tail -n 1)"
  echo "$line"
  {
    echo "# Trust roots of the demo: the key made above. The shipped program has its own."
    echo "$line"
  } >"$DEMO/trust-roots.txt"
  demo_run "$tool" check-trust "$DEMO/trust-roots.txt"
  demo_run "$fixtures/make-test-pki.sh" "$DEMO/pki"
  openssl x509 -in "$DEMO/pki/localhost.pem" -noout -subject -issuer

  demo_section "2. A sample game (deterministic, about 300 MiB) and a launcher"
  local start
  start="$(demo_now)"
  demo_run "$fixtures/sample-game.sh" game "$DEMO/game-1"
  demo_run "$fixtures/sample-game.sh" launcher "$DEMO/launcher-1"
  local game_figures
  game_figures="$(demo_tree_figures "$DEMO/game-1")"
  echo "game: ${game_figures% *} files, $(demo_mib "${game_figures#* }") in" \
    "$(find "$DEMO/game-1" -mindepth 1 -type d | wc -l) folders, made in" \
    "$(demo_calc '%.1f' "$(demo_now) - $start") s"
  (cd "$DEMO/game-1" && find . -mindepth 1 -maxdepth 2 -type d -printf '%P\n' | sort |
    while read -r d; do printf '  %-16s %4d files\n' "$d/" "$(find "$d" -type f | wc -l)"; done)
  echo "launcher: $(cd "$DEMO/launcher-1" && find . -type f -printf '%P\n' | sort | tr '\n' ' ')"

  demo_section "3. Publish launcher 1 and game 1 with kst-release"
  # Level 3 instead of the default 19: the publish takes seconds, not minutes, for 300 MiB.
  local options=(--key "$DEMO/release-key.pem" --zstd-level 3 --valid-days 90)
  local game=("${options[@]}" --package game --launch bin/Kestrune.exe
    --mutable config/settings.cfg --prefix config/settings.cfg=efbbbf)
  demo_run_last 3 "$tool" publish "${options[@]}" --package launcher --launch KestruneLauncher.exe \
    --version 1 --label demo.1 "$DEMO/launcher-1" "$served"
  demo_run_last 6 "$tool" publish "${game[@]}" --version 1 --label demo.1 "$DEMO/game-1" "$served"
  demo_run_last 1 "$tool" check-release "$served" launcher stable --trust "$DEMO/trust-roots.txt"
  demo_run_last 1 "$tool" check-release "$served" game stable --trust "$DEMO/trust-roots.txt"

  demo_section "4. Serve build/demo/served with nginx over HTTPS"
  local port
  port="$(demo_free_port)"
  demo_run env KST_CONTENT_PORT="$port" "$fixtures/content-server.sh" start "$DEMO/nginx" \
    "$served" "$DEMO/pki/localhost.pem" "$DEMO/pki/localhost.key"
  echo "nginx serves https://localhost:$port/ (log: build/demo/nginx/access.log)"

  demo_section "5. Build the setup program for this server (build/demo-setup/bin/KST-Setup.exe)"
  printf 'https://localhost:%s/\n' "$port" | demo_write_if_changed "$variant/content-url.txt"
  demo_write_if_changed "$variant/ca.pem" <"$DEMO/pki/ca.pem"
  demo_write_if_changed "$variant/trust-roots.txt" <"$DEMO/trust-roots.txt"
  echo "content-url.txt: $(cat "$variant/content-url.txt"); ca.pem: the demo CA;" \
    "trust-roots.txt: the demo key"
  demo_show cmake --build "$KST_ROOT/build" -j "$KST_JOBS" --target kst_setup_demo
  if ! cmake --build "$KST_ROOT/build" -j "$KST_JOBS" --target kst_setup_demo \
    >"$DEMO/setup-build.log" 2>&1; then
    cat "$DEMO/setup-build.log" >&2
    demo_fail "the setup program for the demo did not build" || return 1
  fi
  tail -n 1 "$DEMO/setup-build.log"
  [ -x "$DEMO_SETUP" ] || demo_fail "$DEMO_SETUP was not built" || return 1

  demo_section "6. Quiet install of launcher 1 and game 1 into a fresh root"
  local log="$DEMO/nginx/access.log" first requests bytes pack_requests pack_bytes full
  first=$(($(wc -l <"$log") + 1))
  demo_install || return 1
  read -r requests bytes pack_requests pack_bytes <<<"$(demo_log_bytes "$log" "$first")"
  local figures files installed
  figures="$(demo_tree_figures "$DEMO_ROOT/packages")"
  files="${figures% *}"
  installed="${figures#* }"
  full=$(($(demo_stored "$served/update/manifests/launcher/1.json.zst") +
    $(demo_stored "$served/update/manifests/game/1.json.zst")))
  echo "installed: $files files, $installed bytes ($(demo_mib "$installed")) in $DEMO_SECONDS s:" \
    "$(demo_calc '%.1f' "$installed / 1048576 / $DEMO_SECONDS") MiB/s"
  echo "downloaded: $bytes bytes ($(demo_mib "$bytes")) in $requests requests, of them" \
    "$pack_bytes bytes of packs in $pack_requests range requests (the packs of both releases" \
    "hold $full bytes)"
  echo "root: $(find "$DEMO_ROOT" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort | tr '\n' ' ')"
  echo "shortcuts: $(cd "$DEMO_HOME" && find . -name '*.desktop' -printf '%P\n' | sort |
    tr '\n' ' ')"
  demo_verify "$DEMO_ROOT" 1 "$DEMO/game-1" || return 1

  demo_section "7. Version 2: about a tenth of the files changed"
  demo_run "$fixtures/sample-game.sh" update "$DEMO/game-1" "$DEMO/game-2"
  local v1 v2 kept
  v1="$(cd "$DEMO/game-1" && find . -type f | sort)"
  v2="$(cd "$DEMO/game-2" && find . -type f | sort)"
  kept="$(comm -12 <(echo "$v1") <(echo "$v2"))"
  echo "against version 1: $(diff -rq "$DEMO/game-1" "$DEMO/game-2" | grep -c '^Files') of" \
    "$(echo "$kept" | wc -l) files changed, $(comm -13 <(echo "$v1") <(echo "$v2") | wc -l)" \
    "added, $(comm -23 <(echo "$v1") <(echo "$v2") | wc -l) removed"
  demo_run_last 6 "$tool" publish "${game[@]}" --version 2 --label demo.2 "$DEMO/game-2" "$served"
  demo_run "$tool" diff "$served/update/manifests/game/1.json.zst" \
    "$served/update/manifests/game/2.json.zst"

  demo_section "8. Quiet update of the same root to game 2"
  first=$(($(wc -l <"$log") + 1))
  demo_install || return 1
  read -r requests bytes pack_requests pack_bytes <<<"$(demo_log_bytes "$log" "$first")"
  full="$(demo_stored "$served/update/manifests/game/2.json.zst")"
  echo "downloaded: $bytes bytes ($(demo_mib "$bytes")) in $requests requests ($pack_bytes bytes" \
    "of packs in $pack_requests range requests) against $full bytes ($(demo_mib "$full")) for a" \
    "full download of game 2: $(demo_calc '%.1f%%' "100 * $bytes / $full") in $DEMO_SECONDS s"
  echo "packages/game now holds:" \
    "$(find "$DEMO_ROOT/packages/game" -mindepth 1 -maxdepth 1 -printf '%P\n' | tr '\n' ' ')"
  demo_verify "$DEMO_ROOT" 2 "$DEMO/game-2" || return 1

  demo_section "9. A damaged upload is refused before it reaches the server"
  # A copy of the tree made of hard links, except the one pack that gets a changed byte: the
  # largest, game 1's, which game 2 reuses.
  local pack damaged="$DEMO/served-damaged"
  cp -al "$served" "$damaged"
  pack="$(cd "$served" && find update/packs -name '*.pack' -printf '%s %p\n' | sort -n |
    tail -n 1 | cut -d' ' -f2)"
  rm "$damaged/$pack"
  cp "$served/$pack" "$damaged/$pack"
  pack="$damaged/$pack"
  printf 'X' | dd of="$pack" bs=1 seek=1000 conv=notrunc status=none
  echo "(one byte of $(basename "$pack") overwritten in a copy of the tree)"
  if demo_run "$tool" check-release "$damaged" game --trust "$DEMO/trust-roots.txt"; then
    demo_fail "the damaged tree was not noticed" || return 1
  fi
  echo "(refused, as it must be: exit 1)"
  rm -rf "$damaged"

  # Last, as the player meets it: the window on the demo's root, until it is closed.
  demo_section "10. The installer window on that root"
  demo_window

  demo_stop_server
  trap - EXIT INT TERM
  echo
  echo "The demo stopped nginx. It left build/demo/ (key, CA, game-1, game-2, launcher-1, the"
  echo "served tree, the install root root/Kestrune and its home/) and build/demo-setup/."
}

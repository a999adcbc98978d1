#!/bin/sh
# wine-run.sh WINEPREFIX PROGRAM [ARGUMENTS...]: runs a Windows program under wine, headless and
# quiet, in the given wine prefix. The prefix is made on first use (about 8 s) and then reused;
# runs that start together wait for the one that makes it.
set -eu
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
# Without these wine would offer to download its .NET and browser runtimes into a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -e "$prefix/.kst-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -e "$prefix/.kst-ready" ]; then
      rm -rf "$prefix"
      wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$prefix/.kst-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"

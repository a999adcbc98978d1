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
# The program's output passes through files. The first program of a wine session starts wine's
# helper processes (services, explorer), which inherit its output and live on until the whole
# session ends; a reader of that output, such as CTest, would wait for them as well.
out="$(mktemp)"
err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" >"$out" 2>"$err" </dev/null || status=$?
cat "$out"
cat "$err" >&2
exit "$status"

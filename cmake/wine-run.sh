#!/bin/sh
# Runs a Windows program of the build under Wine with a prefix inside the
# build tree (build/windows-x86/wineprefix), made on first use.
exe=$1
bindir=$(cd "$(dirname "$exe")" && pwd)
WINEPREFIX=$(dirname "$bindir")/wineprefix
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  ( flock 9
    [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
    wineserver -w 2>/dev/null
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"

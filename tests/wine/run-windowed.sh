#!/bin/sh
# Runs a Windows test program that creates real windows under Wine, in a
# prefix of its own: build/<preset>/wineprefix-<program>, made on first use.
#
# Why not the build's shared prefix: all programs of a prefix share one
# wineserver and one desktop process, and the desktop takes the display of
# whoever started it.  A test without a display that runs at the same time
# (ctest -j) starts it without one, and then no window can be created.
#
# In the prefix, Wine hands no window to a window manager ("Managed" = N):
# the private Xvfb of run-with-display.sh has none, and Wine would wait
# about a second at every map and unmap of a top-level window for it to
# answer.  When the program ends, the prefix's wineserver (and with it the
# desktop process, which holds a connection to the display) is stopped, so
# that the display can go and the next run starts afresh.
# Usage: run-windowed.sh PROGRAM [ARG...]   (inside run-with-display.sh)
exe=$1
bindir=$(cd "$(dirname "$exe")" && pwd) || exit 1
name=$(basename "$exe" .exe)
WINEPREFIX=$(dirname "$bindir")/wineprefix-$name
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  ( flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    fi
    wineserver -w 2>/dev/null
  ) 9>"$WINEPREFIX.lock"
fi
wine "$@"
rc=$?
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exit $rc

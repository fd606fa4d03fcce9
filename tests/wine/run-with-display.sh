#!/bin/sh
# Runs a command with an X display, for Windows programs under Wine that
# create real windows.  An existing DISPLAY is used as it is; otherwise a
# private Xvfb is started on a free display number and stopped afterwards.
# Usage: run-with-display.sh COMMAND [ARG...]
if [ -n "$DISPLAY" ]; then
  exec "$@"
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run-with-display.sh: no DISPLAY and no Xvfb" >&2
  exit 1
fi
lockdir=${TMPDIR:-/tmp}
n=90
while [ $n -lt 190 ]; do
  # The lock file is X's own claim on the number; -nolisten keeps it local.
  if [ ! -e "$lockdir/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    i=0
    while [ $i -lt 100 ]; do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 $xpid 2>/dev/null || break
      sleep 0.05
      i=$((i + 1))
    done
    if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 $xpid 2>/dev/null; then
      trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null' EXIT
      trap 'exit 130' INT TERM
      DISPLAY=":$n"
      export DISPLAY
      "$@"
      rc=$?
      exit $rc
    fi
    kill $xpid 2>/dev/null
    wait $xpid 2>/dev/null
  fi
  n=$((n + 1))
done
echo "run-with-display.sh: could not start Xvfb" >&2
exit 1

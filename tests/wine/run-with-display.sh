#!/bin/sh
# Runs a command with an X display, for Windows programs under Wine that
# create real windows.  An existing DISPLAY is used as it is; otherwise a
# private Xvfb is started and stopped afterwards.  Xvfb picks a free display
# number itself (-displayfd), so that runs in parallel never share or fight
# over one.
# Usage: run-with-display.sh COMMAND [ARG...]
if [ -n "$DISPLAY" ]; then
  exec "$@"
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "run-with-display.sh: no DISPLAY and no Xvfb" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-xvfb.XXXXXX") || exit 1
# Xvfb writes the number to the descriptor once it accepts connections.
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" 2>"$work/log" &
xpid=$!
stop_display() {
  kill $xpid 2>/dev/null
  wait $xpid 2>/dev/null
  rm -rf "$work"
}
trap stop_display EXIT
trap 'exit 130' INT TERM
i=0
n=
while [ $i -lt 200 ]; do
  n=$(sed -n 's/^\([0-9][0-9]*\)$/\1/p' "$work/display" 2>/dev/null)
  [ -n "$n" ] && break
  kill -0 $xpid 2>/dev/null || break
  sleep 0.05
  i=$((i + 1))
done
if [ -z "$n" ]; then
  echo "run-with-display.sh: could not start Xvfb" >&2
  cat "$work/log" >&2
  exit 1
fi
DISPLAY=":$n"
export DISPLAY
"$@"
rc=$?
exit $rc

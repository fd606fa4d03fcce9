#!/bin/sh
# Runs a Windows test program under Wine with two COM ports joined by a
# null-modem cable: socat links two pseudo-terminals, and COM33 / COM34 of
# the build's Wine prefix point at them.  The program learns the port names
# from VORN_WINE_COM_A / VORN_WINE_COM_B; without socat it runs without
# them (and skips what needs the ports).  VORN_WINE_HANGUP names a file
# whose creation pulls the cable (socat is stopped).
# Usage: wine-com.sh WINE-RUN.SH PROGRAM [ARG...]
runner=$1
exe=$2
shift 2
bindir=$(cd "$(dirname "$exe")" && pwd)
prefix=$(dirname "$bindir")/wineprefix
if ! command -v socat >/dev/null 2>&1; then
  exec sh "$runner" "$exe" "$@"
fi
# The runner makes the prefix (and its dosdevices) on first use.
sh "$runner" "$exe" --gtest_list_tests >/dev/null 2>&1
mkdir -p "$prefix/dosdevices"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine-com.XXXXXX") || exit 1
socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" 2>"$work/socat.log" &
spid=$!
cleanup() {
  kill $spid 2>/dev/null
  wait $spid 2>/dev/null
  rm -f "$prefix/dosdevices/com33" "$prefix/dosdevices/com34"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
i=0
while [ $i -lt 100 ] && ! { [ -e "$work/a" ] && [ -e "$work/b" ]; }; do
  kill -0 $spid 2>/dev/null || break
  sleep 0.05
  i=$((i + 1))
done
if [ ! -e "$work/a" ] || [ ! -e "$work/b" ]; then
  echo "wine-com.sh: socat made no pseudo-terminals" >&2
  cat "$work/socat.log" >&2
  exit 1
fi
ln -sfn "$(readlink -f "$work/a")" "$prefix/dosdevices/com33"
ln -sfn "$(readlink -f "$work/b")" "$prefix/dosdevices/com34"
# A test that wants the cable pulled creates this file: socat is then
# stopped, and both ports see their device hang up.
( while kill -0 $spid 2>/dev/null; do
    if [ -e "$work/hangup" ]; then
      kill $spid 2>/dev/null
      break
    fi
    sleep 0.05
  done ) &
wpid=$!
VORN_WINE_COM_A=COM33
VORN_WINE_COM_B=COM34
VORN_WINE_HANGUP="Z:$work/hangup"
export VORN_WINE_COM_A VORN_WINE_COM_B VORN_WINE_HANGUP
sh "$runner" "$exe" "$@"
rc=$?
kill $wpid 2>/dev/null
wait $wpid 2>/dev/null
exit $rc

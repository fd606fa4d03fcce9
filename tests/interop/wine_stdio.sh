#!/bin/sh
# vornxfer.exe --stdio under Wine with pipes for standard input and output,
# as a script, an SSH server or another program starts it: lrzsz on the
# other ends of two FIFOs, ZMODEM both ways and a YMODEM receive.
# Usage: wine_stdio.sh WINE-RUN.SH VORNXFER_EXE
# Exit status 0 passed, 1 failed, 77 skipped (a program is missing).
set -u
runner=$1
exe=$2
for p in wine sz rz sb mkfifo cmp; do
  command -v "$p" >/dev/null 2>&1 || { echo "wine_stdio: SKIP: $p is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine-stdio.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
fail() { echo "wine_stdio: FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -c 1500 "$f"; echo; done; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

sh "$runner" "$exe" --version >/dev/null 2>&1
mkdir "$work/src"
head -c 200000 /dev/urandom >"$work/src/alpha.bin"
head -c 1300 /dev/urandom >"$work/src/omega.dat"

# One FIFO each way.  The peer opens its input read-write so that neither
# side blocks in open() waiting for the other.
case_run() {
  name=$1 dir=$2; shift 2
  rm -f "$work/to-us" "$work/to-peer"
  mkfifo "$work/to-us" "$work/to-peer"
  (cd "$dir" && exec timeout 60 "$@" <>"$work/to-peer" >"$work/to-us" 2>"$work/$name-peer.log") &
  peer=$!
  timeout 90 sh "$runner" "$exe" $tool_args <"$work/to-us" >"$work/to-peer" 2>"$work/$name-tool.log"
  tool_rc=$?
  wait $peer
  peer_rc=$?
  [ "$tool_rc" = 0 ] || fail "$name: vornxfer.exe ended with $tool_rc"
  [ "$peer_rc" = 0 ] || fail "$name: $1 ended with $peer_rc"
}

for proto in zmodem ymodem; do
  dst=$work/from-$proto
  mkdir "$dst"
  if [ $proto = zmodem ]; then who="sz"; else who="sb -k"; fi
  tool_args="receive -p $proto --stdio $(winpath "$dst/")"
  case_run "receive-$proto" "$work/src" $who alpha.bin omega.dat
  for f in alpha.bin omega.dat; do
    cmp -s "$work/src/$f" "$dst/$f" || fail "receive -p $proto: $f differs"
  done
  echo "wine_stdio: $who -> vornxfer.exe receive -p $proto --stdio (pipes): ok"
done

dst=$work/to-rz
mkdir "$dst"
tool_args="send -p zmodem --stdio $(winpath "$work/src")\\*"
case_run send-zmodem "$dst" rz
for f in alpha.bin omega.dat; do
  cmp -s "$work/src/$f" "$dst/$f" || fail "send -p zmodem: $f differs"
done
echo "wine_stdio: vornxfer.exe send -p zmodem --stdio (pipes) -> rz: ok"
exit 0

#!/bin/sh
# vornxfer.exe under Wine against lrzsz: a YMODEM batch (sb/rb) and a ZMODEM
# batch (sz/rz) of three files (one of them empty) both ways, over a Wine COM
# port mapped to a pseudo-terminal; then names as Windows meets them: a
# UTF-8 name both ways (the tool's active code page is UTF-8) and a device
# name (con.txt), which is stored as _con.txt and listed.
# socat links that pseudo-terminal to a second one on which the peer runs,
# as two serial ports and a null-modem cable; the drain shim is preloaded
# into the peer as in the other interop tests.
# Usage: wine_lrzsz.sh WINE-RUN.SH VORNXFER_EXE DRAIN_SHIM
# (WINE-RUN.SH runs a program of the build under Wine, in the build's prefix.)
# Exit status 0 passed, 1 failed, 77 skipped (a program is missing).
set -u
runner=$1
exe=$2
shim=$3
for p in wine socat sb rb sz rz stty; do
  command -v "$p" >/dev/null 2>&1 || { echo "wine_lrzsz: SKIP: $p is not installed"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine-lrzsz.XXXXXX") || exit 1
# The prefix the runner uses: build/<preset>/wineprefix.
bindir=$(cd "$(dirname "$exe")" && pwd)
prefix=$(dirname "$bindir")/wineprefix
# A COM number of this run's own, so that runs in parallel never share one.
n=$((100 + $$ % 150))
com_link=$prefix/dosdevices/com$n
socat_pid=
cleanup() {
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null
  rm -f "$com_link"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() { echo "wine_lrzsz: FAIL: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -c 2000 "$f"; echo; done; exit 1; }

# The runner makes the prefix on first use; dosdevices must exist for the link.
sh "$runner" "$exe" --version >/dev/null 2>&1
mkdir -p "$prefix/dosdevices" || fail "no Wine prefix at $prefix"

# A fresh cable for each transfer: socat ends when the peer closes its end.
cable() {
  rm -f "$work/peer" "$work/ours"
  socat -t 5 pty,raw,echo=0,link="$work/peer" pty,raw,echo=0,link="$work/ours" 2>"$work/socat.log" &
  socat_pid=$!
  i=0
  while [ ! -e "$work/peer" ] || [ ! -e "$work/ours" ]; do
    i=$((i + 1)); [ $i -gt 500 ] && fail "socat made no pseudo-terminals"
    sleep 0.01
  done
  ln -sf "$(readlink -f "$work/ours")" "$com_link"
}

# Waits until the program on our end has put the line to its rate.
await_open() {
  i=0
  until stty -F "$work/ours" 2>/dev/null | grep -q 'speed 115200'; do
    i=$((i + 1)); [ $i -gt 3000 ] && fail "vornxfer.exe did not open COM$n"
    sleep 0.01
  done
}

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

mkdir "$work/src"
head -c 5000 /dev/urandom >"$work/src/alpha.bin"
: >"$work/src/empty.txt"
head -c 1300 /dev/urandom >"$work/src/omega.dat"
# Even seconds: DOS dates keep two-second steps.
touch -d @1614834368 "$work/src/alpha.bin"
touch -d @1614834370 "$work/src/empty.txt"
touch -d @1614834372 "$work/src/omega.dat"

check() {
  dir=$1
  for f in alpha.bin empty.txt omega.dat; do
    cmp -s "$work/src/$f" "$dir/$f" || fail "$dir/$f differs from what was sent"
    [ "$(stat -c %Y "$work/src/$f")" = "$(stat -c %Y "$dir/$f")" ] || fail "$dir/$f lost its date"
  done
}

# vornxfer.exe sends PROTOCOL to the receiving command.  It starts once the
# tool has the line, so that the tool's first clearing of the line does not
# eat its first request.
send_case() {
  proto=$1; shift
  dir=$work/to-$1-$proto$tag
  mkdir "$dir"
  cable
  timeout 90 sh "$runner" "$exe" send -p "$proto" --device "COM$n" "$(winpath "$src")\\$pattern" \
    >"$work/send-$proto.log" 2>&1 &
  tool=$!
  exec 9<>"$work/ours"
  await_open
  (cd "$dir" && LD_PRELOAD=$shim VORN_UART_FD=9 exec timeout 60 "$@" <"$work/peer" >"$work/peer" 2>"$work/$1.log")
  peer_rc=$?
  wait $tool
  tool_rc=$?
  exec 9>&-
  kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null; socat_pid=
  [ "$tool_rc" = 0 ] || fail "vornxfer.exe send -p $proto ended with $tool_rc"
  [ "$peer_rc" = 0 ] || fail "$1 ended with $peer_rc"
  $checker "$dir"
  echo "wine_lrzsz: vornxfer.exe send -p $proto -> $*: ok"
}

# The sending command sends the batch to vornxfer.exe; it waits for the
# tool's request.  The directory is spelt with '/' as Windows users type it
# (the sends use backslashes): the files must land in it, not beside it.
receive_case() {
  proto=$1; shift
  dir=$work/from-$1-$proto$tag
  mkdir "$dir"
  cable
  exec 9<>"$work/ours"
  # shellcheck disable=SC2086 # the file list splits into names on purpose
  (cd "$src" && LD_PRELOAD=$shim VORN_UART_FD=9 exec timeout 60 "$@" $files \
    <"$work/peer" >"$work/peer" 2>"$work/$1.log") &
  peer=$!
  timeout 90 sh "$runner" "$exe" receive -p "$proto" --timeout 2 --device "COM$n" "Z:$dir/" \
    >"$work/receive-$proto.log" 2>&1
  tool_rc=$?
  wait $peer
  peer_rc=$?
  exec 9>&-
  kill "$socat_pid" 2>/dev/null; wait "$socat_pid" 2>/dev/null; socat_pid=
  [ "$tool_rc" = 0 ] || fail "vornxfer.exe receive -p $proto ended with $tool_rc"
  [ "$peer_rc" = 0 ] || fail "$1 ended with $peer_rc"
  $checker "$dir"
  echo "wine_lrzsz: $* -> vornxfer.exe receive -p $proto: ok"
}

src=$work/src
tag=
files="alpha.bin empty.txt omega.dat"
pattern='*'
checker=check
send_case ymodem rb
receive_case ymodem sb
send_case zmodem rz
receive_case zmodem sz

# Names: the UTF-8 name arrives as it was sent, both ways; con.txt from sz
# is stored as _con.txt and the tool lists it.
mkdir "$work/names"
head -c 3000 /dev/urandom >"$work/names/ü-umlaut.bin"
head -c 100 /dev/urandom >"$work/names/con.txt"
touch -d @1614834368 "$work/names/ü-umlaut.bin" "$work/names/con.txt"
check_umlaut() {
  cmp -s "$work/names/ü-umlaut.bin" "$1/ü-umlaut.bin" || fail "$1/ü-umlaut.bin is not what was sent: $(ls "$1")"
}
check_names() {
  check_umlaut "$1"
  cmp -s "$work/names/con.txt" "$1/_con.txt" || fail "con.txt was not stored as $1/_con.txt: $(ls "$1")"
  grep -q "'con.txt' saved as '.*_con.txt'" "$work/receive-zmodem.log" || fail "the rename of con.txt is not listed"
}
src=$work/names
tag=-names
files="ü-umlaut.bin con.txt"
checker=check_names
receive_case zmodem sz
pattern='ü-umlaut.bin'
checker=check_umlaut
send_case zmodem rz
exit 0

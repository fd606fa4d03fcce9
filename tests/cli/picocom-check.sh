#!/bin/sh
# picocom with vornxfer as its send and receive commands, as the README
# sets it up, run in tmux as a user runs it: the three files typed at
# picocom's prompt go out as one batch, and a receive with no name typed
# stores the batch in picocom's own directory (as rz would).  The far end
# of the line (a socat pty pair) is vornxfer on the other pty.
# Usage: picocom-check.sh VORNXFER
set -eu
tool=$1
for program in picocom tmux socat; do
  command -v "$program" >/dev/null 2>&1 || { echo "picocom-check: $program is not installed"; exit 77; }
done
work=$(mktemp -d)
sock=vornxfer-picocom-$$
socat_pid= far_pid=
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -z "$far_pid" ] || kill "$far_pid" 2>/dev/null || true
  [ -z "$socat_pid" ] || kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
screen() { tmux -L "$sock" capture-pane -p -t pc; }
fail() {
  echo "picocom-check: $*" >&2
  screen 2>/dev/null | grep -v '^$' | tail -20 >&2 || true
  exit 1
}
# wait_for CONDITION SECONDS WHAT
wait_for() {
  tries=0
  while ! eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -le $(($2 * 20)) ] || fail "timed out waiting for $3"
    sleep 0.05
  done
}
count() { screen | grep -c "$1" || true; }

mkdir "$work/here" "$work/far" "$work/back"
size=7001
for name in one.bin two.bin three.bin; do
  head -c "$size" /dev/urandom >"$work/here/$name"
  size=$((size * 2))
done
head -c 5000 /dev/urandom >"$work/back/b1.bin"
head -c 9000 /dev/urandom >"$work/back/b2.bin"

socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
socat_pid=$!
wait_for '[ -e "$work/a" ] && [ -e "$work/b" ]' 5 "socat's pseudo-terminals"

cd "$work/here"
tmux -L "$sock" new-session -d -s pc -x 200 -y 50 \
  "picocom -b 115200 --send-cmd '$tool send -p ymodem --stdio' --receive-cmd '$tool receive -p ymodem --stdio' '$work/a'"
wait_for 'screen | grep -q "Terminal ready"' 10 "picocom to start"

# Sending: three names at the prompt.
(cd "$work/far" && exec "$tool" receive -p ymodem --timeout 5 --device "$work/b") >"$work/far.log" 2>&1 &
far_pid=$!
sleep 0.3
tmux -L "$sock" send-keys -t pc C-a C-s
wait_for '[ "$(count "\*\*\* file:")" -ge 1 ]' 5 "picocom's file prompt"
tmux -L "$sock" send-keys -t pc "one.bin two.bin three.bin" Enter
wait_for '[ "$(count "exit status")" -ge 1 ]' 30 "the send to end"
screen | grep -q "sent 3 files" || fail "the sender did not send 3 files"
screen | grep -q "exit status: 0 " || fail "the sender did not end with 0"
wait "$far_pid" || fail "the far receiver failed: $(cat "$work/far.log")"
far_pid=
for name in one.bin two.bin three.bin; do
  cmp -s "$work/here/$name" "$work/far/$name" || fail "$name did not arrive intact"
done
echo "picocom-check: picocom sent three files picked at its prompt in one batch"

# Receiving: Enter at the prompt, nothing typed.
tmux -L "$sock" send-keys -t pc C-a C-r
wait_for '[ "$(count "\*\*\* file:")" -ge 2 ]' 5 "picocom's receive prompt"
tmux -L "$sock" send-keys -t pc Enter
sleep 0.3
"$tool" send -p ymodem --device "$work/b" "$work/back/b1.bin" "$work/back/b2.bin" >"$work/far.log" 2>&1 ||
  fail "the far sender failed: $(cat "$work/far.log")"
wait_for '[ "$(count "exit status")" -ge 2 ]' 30 "the receive to end"
[ "$(count "exit status: 0 ")" -ge 2 ] || fail "the receiver did not end with 0"
for name in b1.bin b2.bin; do
  cmp -s "$work/back/$name" "$work/here/$name" || fail "$name did not arrive in picocom's directory"
done
echo "picocom-check: picocom received a batch into its own directory"

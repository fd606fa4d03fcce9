#!/usr/bin/env bash
# Watch a transfer: installs what the native build needs, builds the linux
# preset, makes a few files (one of them empty) and sends them as one YMODEM
# batch over a simulated null-modem line at 115200 baud with
# `vornxfer loopback`, which shows the progress and checks every file that
# arrives against its source.
set -eu
cd "$(dirname "$0")/.."

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "demo: need root or sudo to install: $*" >&2; return 1; fi
}

# Debian packages of the native build (the linux preset also configures the
# benchmarks, hence libbenchmark-dev).
packages="cmake make g++ libgtest-dev libcli11-dev libbenchmark-dev"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "demo: installing$missing"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

echo "demo: building (cmake --preset linux)"
mkdir -p build
if ! { cmake --preset linux && cmake --build --preset linux -j "$(nproc 2>/dev/null || echo 2)"; } \
     >build/demo-build.log 2>&1; then
  tail -n 30 build/demo-build.log
  echo "demo: the build failed; the whole log is in build/demo-build.log" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vornxfer-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/outbox" "$work/inbox"
head -c 4096 /dev/urandom >"$work/outbox/config.bin"
seq -f 'line %g of the instrument log' 1 2000 >"$work/outbox/instrument.log"
head -c 49152 /dev/urandom >"$work/outbox/calibration.dat"
head -c 131072 /dev/urandom >"$work/outbox/firmware.img"
: >"$work/outbox/empty.txt"

echo "demo: $(ls "$work/outbox" | wc -l) files, $(du -sk "$work/outbox" | cut -f1) KiB, from $work/outbox to $work/inbox"
echo "demo: vornxfer loopback -p ymodem --baud 115200 '$work/outbox/*' $work/inbox"
echo
# The pattern is quoted: the library expands it, and the files go as one batch.
set +e
build/linux/bin/vornxfer loopback -p ymodem --baud 115200 "$work/outbox/*" "$work/inbox"
status=$?
set -e
echo
if [ "$status" = 0 ]; then
  echo "demo: every file arrived intact"
else
  echo "demo: vornxfer ended with status $status" >&2
fi
exit "$status"

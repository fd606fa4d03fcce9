#!/usr/bin/env bash
# Watch a transfer: installs what the native build needs, builds the linux
# preset, makes a few files (one of them empty) and sends them as one ZMODEM
# batch over a simulated null-modem line at 460800 baud with
# `vornxfer loopback`, which shows the progress and checks every file that
# arrives against its source.  The transfer takes a few seconds.
#
# VORNXFER_DEMO_BUILD=DIR builds into DIR instead of the preset's
# build/linux (for a developer whose build/linux is busy).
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
if command -v dpkg >/dev/null; then
  for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
else
  echo "demo: no dpkg here; assuming cmake, g++, GoogleTest, CLI11 and Google Benchmark are installed"
fi
if [ -n "$missing" ]; then
  echo "demo: installing$missing"
  { as_root apt-get update -qq &&
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null; } || {
    echo "demo: package installation failed" >&2; exit 1; }
fi

log_dir=${VORNXFER_DEMO_BUILD:-build}
mkdir -p "$log_dir"
log=$log_dir/demo-build.log
jobs=$(nproc 2>/dev/null || echo 2)
if [ -n "${VORNXFER_DEMO_BUILD:-}" ]; then
  bin="$VORNXFER_DEMO_BUILD/bin"
  echo "demo: building into $VORNXFER_DEMO_BUILD"
  configure() { cmake -S . -B "$VORNXFER_DEMO_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo; }
  build() { cmake --build "$VORNXFER_DEMO_BUILD" --target vornxfer -j "$jobs"; }
else
  bin=build/linux/bin
  echo "demo: building (cmake --preset linux)"
  configure() { cmake --preset linux; }
  build() { cmake --build --preset linux --target vornxfer -j "$jobs"; }
fi
if ! { configure && build; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "demo: the build failed; the whole log is in $log" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vornxfer-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/outbox" "$work/inbox"
head -c 4096 /dev/urandom >"$work/outbox/config.bin"
seq -f 'line %g of the instrument log' 1 1500 >"$work/outbox/instrument.log"
head -c 49152 /dev/urandom >"$work/outbox/calibration.dat"
head -c 98304 /dev/urandom >"$work/outbox/firmware.img"
: >"$work/outbox/empty.txt"

echo "demo: $(ls "$work/outbox" | wc -l) files, $(du -sk "$work/outbox" | cut -f1) KiB, from $work/outbox to $work/inbox"
echo "demo: vornxfer loopback -p zmodem --baud 460800 '$work/outbox/*' $work/inbox"
echo
# The pattern is quoted: the library expands it, and the files go as one batch.
set +e
"$bin/vornxfer" loopback -p zmodem --baud 460800 "$work/outbox/*" "$work/inbox"
status=$?
set -e
echo
if [ "$status" = 0 ]; then
  echo "demo: every file arrived intact"
else
  echo "demo: vornxfer ended with status $status" >&2
fi
exit "$status"

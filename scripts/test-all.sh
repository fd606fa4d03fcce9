#!/usr/bin/env bash
# Installs what is missing, builds every preset (linux, linux-x86,
# windows-x86, linux-asan) and runs every test of every preset (the Windows
# build under Wine; linux-asan runs the unit, engine and fuzz tests, see
# CMakePresets.json).  Ends with one line: "test-all: N passed, M failed".
set -u
cd "$(dirname "$0")/.."
top=$(pwd)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "test-all: need root or sudo to install: $*" >&2; return 1; fi
}

# Debian packages the build and the tests need.
packages="cmake make g++ libgtest-dev googletest libbenchmark-dev libcli11-dev \
  picocom tmux \
  g++-multilib g++-mingw-w64-i686 wine wine32:i386 xvfb xauth lrzsz socat \
  pkg-config clang-14 clang-tools-14 lld-14 llvm-14"
missing=""
for p in $packages; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
# Node and npm run zmodem.js, the second ZMODEM peer of the interop tests
# (the test command installs the package itself).  A machine may have them
# from another source than Debian's packages: only what is missing comes.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
  echo "test-all: installing$missing"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386 || exit 1
  fi
  as_root apt-get update -qq || exit 1
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null || {
    echo "test-all: package installation failed" >&2; exit 1; }
fi

mkdir -p build
jobs=$(nproc 2>/dev/null || echo 2)
passed=0; failed=0; broken=""
for preset in linux linux-x86 windows-x86 linux-asan; do
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >"build/$preset.log" 2>&1 ||
     ! cmake --build --preset "$preset" -j "$jobs" >>"build/$preset.log" 2>&1; then
    tail -n 40 "build/$preset.log"
    echo "=== $preset: BUILD FAILED (see build/$preset.log)"
    broken="$broken $preset"; failed=$((failed + 1)); continue
  fi
  echo "=== $preset: test"
  out=$(ctest --preset "$preset" -j "$jobs" 2>&1); rc=$?
  echo "$out"
  line=$(printf '%s\n' "$out" | grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' | tail -n 1)
  if [ -z "$line" ]; then
    echo "=== $preset: no test result"; broken="$broken $preset"; failed=$((failed + 1)); continue
  fi
  total=$(printf '%s' "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  nfail=$(printf '%s' "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - nfail)); failed=$((failed + nfail))
  [ "$rc" = 0 ] || broken="$broken $preset"
done

echo
if [ -z "$broken" ] && [ "$failed" = 0 ]; then
  echo "test-all: every preset built and passed"
else
  echo "test-all: FAILED in:$broken"
fi
echo "test-all: $passed passed, $failed failed"
[ -z "$broken" ] && [ "$failed" = 0 ]

#!/bin/sh
# What a Linux developer does with the library: install it (here into a
# staging prefix inside the build tree), build the example program against
# the installed files with pkg-config and with find_package(vornxf32) (the
# shared and the static target), run each, and run the installed tool.
# Usage: install-check.sh BUILD_DIR SOURCE_DIR C_COMPILER "C_FLAGS" [TOOLCHAIN_FILE]
set -eu
build=$1 src=$2 cc=$3 cflags=$4 toolchain=${5:-}
stage=$build/install-check
rm -rf "$stage"
mkdir -p "$stage"
fail() { echo "install-check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$stage/prefix" >"$stage/install.log" || fail "cmake --install failed"
prefix=$stage/prefix
for f in include/vornxf32.h include/vorndl32.h bin/vornxfer lib/pkgconfig/vornxf32.pc \
         lib/cmake/vornxf32/vornxf32Config.cmake; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
ls "$prefix"/lib/libvornxf32.so.* >/dev/null 2>&1 || fail "no versioned shared library"
[ -e "$prefix/lib/libvornxf32.a" ] || fail "no static library"
[ ! -e "$prefix/include/winapi.h" ] || fail "the platform layer's private header was installed"

"$prefix/bin/vornxfer" --help >/dev/null || fail "the installed vornxfer does not run"

# The lrzsz names are opt-in: none by default, all six in a directory of
# their own when asked for, each running as its program.
[ ! -e "$prefix/libexec/vornxfer" ] || fail "the lrzsz names were installed without being asked for"
cmake --install "$build" --prefix "$prefix" --component lrzsz-names >>"$stage/install.log" ||
  fail "cmake --install --component lrzsz-names failed"
for name in sz rz sb rb sx rx; do
  [ -L "$prefix/libexec/vornxfer/$name" ] || fail "libexec/vornxfer/$name not installed as a link"
  "$prefix/libexec/vornxfer/$name" --help | grep -q "^usage: $name " || fail "$name does not run as $name"
done

# The payload: a few blocks of YMODEM, received into a directory.
head -c 3000 /dev/urandom >"$stage/payload.bin"
run_example() {  # PROGRAM NAME
  rm -rf "$stage/into-$2"
  mkdir -p "$stage/into-$2"
  "$1" "$stage/payload.bin" "$stage/into-$2" || fail "$2: the example failed"
  cmp -s "$stage/payload.bin" "$stage/into-$2/payload.bin" || fail "$2: the file arrived damaged"
  echo "install-check: $2 example: file received intact"
}

# pkg-config, found through PKG_CONFIG_PATH as a user of a non-default
# prefix sets it.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs vornxf32) || fail "pkg-config failed"
# shellcheck disable=SC2086
$cc $cflags -Wall -Wextra -Werror "$src/examples/loopback.c" -o "$stage/loopback-pkgconfig" $flags \
  -Wl,-rpath,"$prefix/lib" || fail "the example does not build with pkg-config"
run_example "$stage/loopback-pkgconfig" pkgconfig

# CMake package.
set -- -S "$src/examples" -B "$stage/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$cflags -Wall -Wextra -Werror"
[ -n "$toolchain" ] && set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
cmake "$@" >"$stage/cmake.log" 2>&1 || { cat "$stage/cmake.log"; fail "find_package(vornxf32) failed"; }
cmake --build "$stage/cmake-build" >>"$stage/cmake.log" 2>&1 || { cat "$stage/cmake.log"; fail "the example does not build with CMake"; }
run_example "$stage/cmake-build/loopback" cmake-shared
run_example "$stage/cmake-build/loopback_static" cmake-static
if readelf -d "$stage/cmake-build/loopback_static" | grep -q 'NEEDED.*libvorn'; then
  fail "the statically linked example still needs a shared library of ours"
fi
echo "install-check: installed, and the example builds and runs both ways"

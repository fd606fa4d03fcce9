#!/bin/sh
# Builds caller.c as an MSVC project would (clang-cl for the MSVC ABI,
# lld-link with /SAFESEH against the MSVC import libraries VORNXF32.lib and
# VORNDL32.lib) and runs it under Wine beside the DLLs.  No MSVC CRT or SDK
# is on the machine: the caller links /NODEFAULTLIB with its own entry point
# and an import library for the kernel32 functions it declares, made here
# from kernel32.def.
# Usage: msvc-caller.sh CLANG_CL LLD_LINK LLVM_DLLTOOL SRC_DIR INCLUDE_DIR LIB_DIR BIN_DIR WORK_DIR WINE_RUN
set -eu
clang_cl=$1 lld_link=$2 dlltool=$3 src=$4 include=$5 lib=$6 bin=$7 work=$8 wine_run=$9
for tool in "$clang_cl" "$lld_link" "$dlltool"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "msvc-caller: $tool not found (apt-get install clang-tools-14 lld-14 llvm-14)" >&2
    exit 1
  fi
done
mkdir -p "$work"
cd "$work"
"$dlltool" -m i386 -k -d "$src/kernel32.def" -l kernel32.lib
# "--" before the source: clang-cl would read /work/... as the option /w.
"$clang_cl" --target=i686-pc-windows-msvc /nologo /c /O1 /GS- /Zl /W4 /WX /clang:-ffreestanding \
  "/I$include" /Focaller.obj -- "$src/caller.c"
"$lld_link" /nologo /machine:x86 /subsystem:console /entry:caller_main /nodefaultlib /safeseh \
  caller.obj "$lib/VORNXF32.lib" "$lib/VORNDL32.lib" kernel32.lib "/out:$bin/msvc_caller.exe"
cd "$bin"
out=$(sh "$wine_run" "$bin/msvc_caller.exe" | tr -d '\r') && rc=0 || rc=$?
printf '%s\n' "$out"
if [ "$rc" != 0 ]; then echo "msvc-caller: $rc check(s) failed" >&2; exit 1; fi
if [ "$(printf '%s\n' "$out" | grep -c '^ok ')" -lt 9 ]; then
  echo "msvc-caller: the caller stopped before its last check" >&2; exit 1
fi

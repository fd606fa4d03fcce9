#!/bin/sh
# What the Windows binaries carry, read with objdump:
#  - VORNXF32.DLL imports VORNDL32's eight classic operations by ordinal
#    only, although VORNDL32.DLL exports them by name as well;
#  - the DLLs and vornxfer.exe hold no DWARF sections and no COFF symbol
#    table, their debug information is in <file>.debug beside them, named
#    by .gnu_debuglink.
# Usage: check-binaries.sh OBJDUMP BIN_DIR
set -u
objdump=$1 bin=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

imports=$("$objdump" -p "$bin/VORNXF32.DLL" | sed -n '/DLL Name: VORNDL32.DLL/,/^$/p')
[ -n "$imports" ] || bad "VORNXF32.DLL imports nothing from VORNDL32.DLL"
for ord in 6 8 9 14 23 24 25 26; do
  printf '%s\n' "$imports" | grep -Eq "^[[:space:]]*8[0-9a-f]{7}[[:space:]]+$ord[[:space:]]+<none>" ||
    bad "VORNXF32.DLL does not import ordinal $ord of VORNDL32.DLL by ordinal"
done
for name in port_purge port_read port_getstatus port_write port_lookup timer_running timer_start timer_elapsed; do
  printf '%s\n' "$imports" | grep -q "[[:space:]]$name\$" && bad "VORNXF32.DLL imports $name by name"
  "$objdump" -p "$bin/VORNDL32.DLL" | grep -Eq "\][[:space:]]+$name\$" || bad "VORNDL32.DLL does not export $name by name"
done

for f in VORNXF32.DLL VORNDL32.DLL vornxfer.exe; do
  "$objdump" -h "$bin/$f" | grep -q ' \.debug_' && bad "$f still holds DWARF sections"
  "$objdump" -f "$bin/$f" | grep -q 'HAS_SYMS' && bad "$f still holds its COFF symbol table"
  "$objdump" -h "$bin/$f" | grep -q ' \.gnu_debuglink' || bad "$f names no debug file"
  "$objdump" -h "$bin/$f.debug" 2>/dev/null | grep -q ' \.debug_info' || bad "$f.debug holds no debug information"
done
[ "$fail" = 0 ] && echo "check-binaries: imports by ordinal, debug information beside the binaries"
exit $fail

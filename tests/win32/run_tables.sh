#!/usr/bin/env bash
# Runs Windows console test programs under wine in a fresh 32-bit prefix.
# Usage: run_tables.sh PREFIX_DIR PROGRAM.exe...
# Exits with the first non-zero exit code of a program, 0 when all pass.
# wine's output goes to files, never to a pipe the caller waits on: its
# background processes inherit the pipes and outlive the program.
set -u
prefix=$1
shift
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
status=0
for exe in "$@"; do
  out=$prefix/$(basename "$exe").txt
  wine "$exe" >"$out" 2>&1 </dev/null
  rc=$?
  echo "== $(basename "$exe") (exit $rc)"
  cat "$out"
  [ "$status" -eq 0 ] && status=$rc
done
wineserver -k >/dev/null 2>&1 </dev/null
exit "$status"

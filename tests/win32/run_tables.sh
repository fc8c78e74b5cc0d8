#!/usr/bin/env bash
# Runs Windows console test programs under wine in a fresh 32-bit prefix.
# Usage: run_tables.sh PREFIX_DIR PROGRAM.exe...
# Exits with the first non-zero exit code of a program, 0 when all pass.
set -u
. "$(dirname "$0")/wine_prefix.sh"
prefix=$1
shift
kz_wine_fresh_prefix "$prefix"
status=0
for exe in "$@"; do
  out=$prefix/$(basename "$exe").txt
  wine "$exe" >"$out" 2>&1 </dev/null
  rc=$?
  echo "== $(basename "$exe") (exit $rc)"
  cat "$out"
  [ "$status" -eq 0 ] && status=$rc
done
kz_wine_stop
exit "$status"

#!/usr/bin/env bash
# Runs Windows console test programs under wine in a fresh 32-bit prefix,
# made by the rig (tests/e2e/rig.py prefix) and stopped at the end.
# Usage: run_tables.sh PREFIX_DIR PROGRAM.exe...
# Exits with the first non-zero exit code of a program, 0 when all pass.
# wine's output goes to files, never to a pipe the caller waits on: its
# background processes inherit the pipes and outlive the program.
set -u
rig="python3 $(dirname "$0")/../e2e/rig.py"
prefix=$1
shift
trap '$rig stop "$prefix"' EXIT
trap 'exit 143' TERM INT
eval "$($rig prefix "$prefix")" || exit 1
status=0
for exe in "$@"; do
  out=$prefix/$(basename "$exe").txt
  timeout 900 wine "$exe" >"$out" 2>&1 </dev/null
  rc=$?
  echo "== $(basename "$exe") (exit $rc)"
  cat "$out"
  [ "$status" -eq 0 ] && status=$rc
done
exit "$status"

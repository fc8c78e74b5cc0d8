#!/usr/bin/env bash
# Runs one Windows console program under wine, in a fresh prefix of its own,
# and exits with the program's exit status. Every argument "@SCRATCH@" is
# replaced by the Windows path of an empty scratch directory.
# Usage: run_console_check.sh PROGRAM.exe [ARGUMENT...]
set -u
. "$(dirname "$0")/wine_prefix.sh"
work=$(mktemp -d /tmp/kz_wine_check_XXXXXX)
trap 'WINEPREFIX="$work/prefix" kz_wine_stop; rm -rf "$work"' EXIT
unset DISPLAY
mkdir -p "$work/scratch"
scratch="Z:$(echo "$work/scratch" | tr / '\\')"
args=()
for a in "$@"; do args+=("${a//@SCRATCH@/$scratch}"); done

kz_wine_fresh_prefix "$work/prefix"
timeout 120 wine "${args[@]}" >"$work/out.txt" 2>>"$work/prefix/wine.log"
status=$?
cat "$work/out.txt"
if [ "$status" -ne 0 ]; then
  echo "exit status $status; wine said:"
  tail -n 20 "$work/prefix/wine.log"
fi
exit "$status"

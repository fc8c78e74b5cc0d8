#!/usr/bin/env bash
# Runs one Windows console program under wine, in a fresh prefix of its own
# made by the rig (tests/e2e/rig.py prefix), and exits with the program's
# exit status. Every argument "@SCRATCH@" is replaced by the Windows path of
# an empty scratch directory.
# Usage: run_console_check.sh PROGRAM.exe [ARGUMENT...]
set -u
rig="python3 $(dirname "$0")/../e2e/rig.py"
work=$(mktemp -d /tmp/kz_wine_check_XXXXXX)
trap '$rig stop "$work/prefix"; rm -rf "$work"' EXIT
trap 'exit 143' TERM INT
unset DISPLAY
mkdir -p "$work/scratch"
scratch="Z:$(echo "$work/scratch" | tr / '\\')"
args=()
for a in "$@"; do args+=("${a//@SCRATCH@/$scratch}"); done

eval "$($rig prefix "$work/prefix")" || exit 1
timeout 120 wine "${args[@]}" >"$work/out.txt" 2>>"$work/wine.log"
status=$?
cat "$work/out.txt"
if [ "$status" -ne 0 ]; then
  echo "exit status $status; wine said:"
  tail -n 20 "$work/wine.log"
fi
exit "$status"

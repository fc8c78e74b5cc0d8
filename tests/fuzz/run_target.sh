#!/usr/bin/env bash
# Runs one fuzz target for a fixed time, starting from its seed corpus.
#   run_target.sh TARGET SEED_DIR WORK_DIR SECONDS [libFuzzer options...]
# WORK_DIR is made afresh: WORK_DIR/corpus receives the inputs the run found
# (the seed directory is only read), WORK_DIR/artifacts any crashing input,
# WORK_DIR/log the whole output with the final statistics. Exits non-zero
# when the target crashed, broke a property, leaked or hit a sanitizer.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=$4
shift 4

if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
  echo "no seed corpus in $seeds" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# Absolute, since a target may change its current directory.
seeds=$(realpath "$seeds") work=$(realpath "$work")
status=0
TMPDIR="$work/tmp" "$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
grep -E '^(stat::|#[0-9]+[[:space:]]+DONE)' "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log" >&2
  echo "fuzz target failed with status $status; inputs in $work/artifacts" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Runs the demo module host under wine in a fresh 32-bit prefix made by the
# rig (tests/e2e/rig.py prefix), inside a virtual X display so that the
# module's window can be made.
# Usage: run_demo_module.sh PREFIX_DIR HOST.exe KZInstaller.dll
set -u
rig="python3 $(dirname "$0")/../e2e/rig.py"
prefix=$1
host=$2
module=$3
trap '$rig stop "$prefix"' EXIT
trap 'exit 143' TERM INT
eval "$($rig prefix "$prefix")" || exit 1
out=$prefix/demo_module_host.txt
# wine reads Unix paths as drive Z:.
timeout 600 wine "$host" "Z:${module//\//\\}" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
exit "$rc"

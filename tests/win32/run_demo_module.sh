#!/usr/bin/env bash
# Runs the demo module host under wine in a fresh 32-bit prefix, inside a
# virtual X display so that the module's window can be made.
# Usage: run_demo_module.sh PREFIX_DIR HOST.exe KZInstaller.dll
set -u
. "$(dirname "$0")/wine_prefix.sh"
prefix=$1
host=$2
module=$3
kz_wine_fresh_prefix "$prefix"
out=$prefix/demo_module_host.txt
# wine reads Unix paths as drive Z:.
wine "$host" "Z:${module//\//\\}" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
kz_wine_stop
exit "$rc"

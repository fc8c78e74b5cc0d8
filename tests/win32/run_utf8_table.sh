#!/usr/bin/env bash
# Runs the UTF-8 table program under wine in a fresh 32-bit prefix.
# Usage: run_utf8_table.sh PROGRAM.exe PREFIX_DIR
# wine's output goes to a file, never to a pipe the caller waits on: its
# background processes inherit the pipes and outlive the program.
set -u
exe=$1
prefix=$2
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out=$prefix/output.txt
wine "$exe" >"$out" 2>&1 </dev/null
rc=$?
wineserver -k >/dev/null 2>&1 </dev/null
cat "$out"
exit $rc

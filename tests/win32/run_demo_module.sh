#!/usr/bin/env bash
# Runs the demo module host under wine in a fresh 32-bit prefix, inside a
# virtual X display so that the module's window can be made.
# Usage: run_demo_module.sh PREFIX_DIR HOST.exe KZInstaller.dll
# wine's output goes to a file, never to a pipe the caller waits on: its
# background processes inherit the pipes and outlive the program.
set -u
prefix=$1
host=$2
module=$3
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
out=$prefix/demo_module_host.txt
# A crash ends the program with its exception code instead of opening the
# debugger's dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >"$out" 2>&1 </dev/null
# wine reads Unix paths as drive Z:.
wine "$host" "Z:${module//\//\\}" >"$out" 2>&1 </dev/null
rc=$?
cat "$out"
wineserver -k >/dev/null 2>&1 </dev/null
exit "$rc"

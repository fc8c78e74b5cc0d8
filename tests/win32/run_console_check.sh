#!/usr/bin/env bash
# Runs one Windows console program under wine, in a fresh prefix of its own,
# and exits with the program's exit status. Every argument "@SCRATCH@" is
# replaced by the Windows path of an empty scratch directory.
# Usage: run_console_check.sh PROGRAM.exe [ARGUMENT...]
set -u
work=$(mktemp -d /tmp/kz_wine_check_XXXXXX)
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$work/scratch"
scratch="Z:$(echo "$work/scratch" | tr / '\\')"
args=()
for a in "$@"; do args+=("${a//@SCRATCH@/$scratch}"); done

# wine's background processes keep the pipes they inherit: output goes to
# files only. A crash must end the program at once instead of opening
# winedbg's dialog.
timeout 120 wineboot -i >"$work/wine.log" 2>&1
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >>"$work/wine.log" 2>&1
timeout 120 wine "${args[@]}" >"$work/out.txt" 2>>"$work/wine.log"
status=$?
cat "$work/out.txt"
if [ "$status" -ne 0 ]; then
  echo "exit status $status; wine said:"
  tail -n 20 "$work/wine.log"
fi
exit "$status"

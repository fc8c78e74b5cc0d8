# Sourced by the run_*.sh scripts: the one way these tests set up wine.
#
# kz_wine_fresh_prefix DIR: removes DIR, makes it again and exports the
# environment of a 32-bit prefix there (no Mono or Gecko prompts, no debug
# channels); the prefix is made by the first wine command. A crash then ends
# the program with its exception code instead of opening the debugger's
# dialog, which would wait for a click that never comes. wine's own output
# while it makes the prefix goes to DIR/wine.log.
#
# kz_wine_stop: ends the prefix's wineserver and the processes it keeps.
#
# wine's output always goes to files, never to a pipe the caller waits on:
# its background processes inherit the pipes and outlive the program.
kz_wine_fresh_prefix() {
  rm -rf "$1"
  mkdir -p "$1"
  export WINEPREFIX=$1 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  timeout 180 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >>"$1/wine.log" 2>&1 </dev/null
}

kz_wine_stop() {
  wineserver -k >/dev/null 2>&1 </dev/null
}

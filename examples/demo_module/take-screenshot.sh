#!/usr/bin/env bash
# Takes a picture of the demo module's window while it installs a payload
# large enough to watch, under wine in a virtual X display of its own.
# Usage: take-screenshot.sh HOST.exe KZInstaller.dll WORK_DIR OUTPUT.png
#   HOST.exe   the cross build's tests/win32/demo_module_host.exe
#   WORK_DIR   scratch space (a wine prefix and the payload), made afresh
# Needs wine, xvfb-run, xwininfo (x11-utils) and ImageMagick's import.
set -euo pipefail
host=$(realpath "$1")
module=$(realpath "$2")
work=$3
output=$(realpath -m "$4")

if [ -z "${KZ_SCREENSHOT_DISPLAY_UP:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  work=$(realpath "$work")
  # Many files, so that the copy lasts a few seconds: the per-file work, not
  # the bytes, is what takes time here.
  payload=$work/12vo1a2b3c
  mkdir -p "$payload"
  for group in assets data locales plugins; do
    mkdir -p "$payload/$group"
    for i in $(seq -w 1 600); do
      head -c $((4096 + 10#$i * 97)) /dev/urandom >"$payload/$group/${group}_part_$i.bin"
    done
  done
  cp "$module" "$payload/KZInstaller.dll"
  KZ_SCREENSHOT_DISPLAY_UP=1 exec xvfb-run -a -s "-screen 0 640x360x24" "$0" "$host" "$module" "$work" "$output"
fi

# The prefix is made as the test rig makes its own (tests/e2e/rig.py).
rig="python3 $(dirname "$(realpath "$0")")/../../tests/e2e/rig.py"
trap '$rig stop "$work/prefix"' EXIT
eval "$($rig prefix "$work/prefix")"
# Without a window manager in the virtual display, wine draws the caption.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >>"$work/wine.txt" 2>&1 </dev/null
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >>"$work/wine.txt" 2>&1 </dev/null
payload_windows="Z:${work//\//\\}\\12vo1a2b3c"
wine "$host" "Z:${module//\//\\}" --run "$payload_windows" '/D=C:\Program Files\Nivra Demo' \
  >>"$work/wine.txt" 2>&1 </dev/null &
runner=$!

# Waits for the window, then for the copy to be under way.
for _ in $(seq 1 200); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Nivra Demo Setup"' && break
  sleep 0.05
done
sleep "${KZ_SCREENSHOT_DELAY:-1.5}"
# The window alone, frame included (wine draws it on the window itself).
geometry=$(xwininfo -name "Nivra Demo Setup" |
  awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF}
       END {printf "%dx%d+%d+%d", w, h, x, y}')
import -window root -crop "$geometry" +repage "$output"
wait "$runner"
echo "wrote $output"

#!/usr/bin/env bash
# Runs a test program under a real X server: Xvfb on a display of its own,
# with a window manager (openbox), the Qt programs on the xcb platform.
# Exit 77 (skipped) only when Xvfb is not installed; scripts/install-deps.sh
# installs it, the window manager and xdotool, so CI always runs the test.
set -u
command -v Xvfb >/dev/null 2>&1 || { echo "Xvfb is not installed: the test is skipped"; exit 77; }
for tool in openbox xdotool xprop; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-x-XXXXXX")
xvfb="" wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

openbox --sm-disable --config-file /dev/null >"$work/wm.log" 2>&1 &
wm=$!
# The window manager has taken the screen when it names itself on the root window.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

export QT_QPA_PLATFORM=xcb
"$@"

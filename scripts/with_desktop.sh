#!/usr/bin/env bash
# Runs a command with a virtual X display for the desktop tests: starts Xvfb and the openbox
# window manager (which speaks EWMH), fails when either does not come up, exports DISPLAY for the
# command, and stops both by their process ids afterwards.
#   scripts/with_desktop.sh ctest --preset dev
set -euo pipefail

SCREEN="${ZUVO_TEST_SCREEN:-1280x800x24}"

# A display number nobody uses.
num=90
while [ -e "/tmp/.X11-unix/X$num" ] || [ -e "/tmp/.X$num-lock" ]; do num=$((num + 1)); done
display=":$num"

xvfb_pid=""
wm_pid=""
stop() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT

Xvfb "$display" -screen 0 "$SCREEN" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 400); do
  [ -S "/tmp/.X11-unix/X$num" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if ! [ -S "/tmp/.X11-unix/X$num" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
  echo "with_desktop: Xvfb did not come up on $display" >&2
  exit 1
fi

DISPLAY="$display" openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
# openbox announces itself on the root window (_NET_SUPPORTING_WM_CHECK) once it manages the screen;
# a busy machine may take a while.
for _ in $(seq 400); do
  if ! kill -0 "$wm_pid" 2>/dev/null; then break; fi
  if DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then break; fi
  sleep 0.05
done
if ! kill -0 "$wm_pid" 2>/dev/null || ! DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
  echo "with_desktop: openbox did not come up on $display" >&2
  exit 1
fi

export DISPLAY="$display"
status=0
"$@" || status=$?
exit "$status"

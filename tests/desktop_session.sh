#!/usr/bin/env bash
# Starts or stops the X session of the desktop tests: `start <dir> <display>` starts Xvfb on the
# display (1280x800, no TCP) and openbox on it and waits for both; `stop <dir>` stops both by the
# process ids recorded in <dir> and removes it. A missing program fails the start, so the desktop
# tests can never be skipped silently.
set -euo pipefail
action=$1
dir=$2

# True while the process runs (an exited one that nobody reaped yet counts as gone).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_recorded() {
  for name in openbox xvfb; do
    if [ -f "$dir/$name.pid" ]; then
      pid=$(cat "$dir/$name.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

case "$action" in
  start)
    display=$3
    for prog in Xvfb openbox xprop xdpyinfo; do
      command -v "$prog" >/dev/null || { echo "desktop: $prog is missing (scripts/deps.sh installs it)" >&2; exit 1; }
    done
    mkdir -p "$dir"
    stop_recorded
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    for _ in $(seq 100); do
      DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
    DISPLAY=$display xdpyinfo >/dev/null 2>&1 || { cat "$dir/xvfb.log" >&2; echo "desktop: Xvfb did not come up" >&2; stop_recorded; exit 1; }
    HOME=$dir DISPLAY=$display openbox --sm-disable >"$dir/openbox.log" 2>&1 &
    echo $! >"$dir/openbox.pid"
    for _ in $(seq 100); do
      DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
    DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" ||
      { cat "$dir/openbox.log" >&2; echo "desktop: openbox did not come up" >&2; stop_recorded; exit 1; }
    echo "desktop test session on $display"
    ;;
  stop)
    stop_recorded
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start <dir> <display> | stop <dir>" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Starts or stops the X session of the desktop tests: `start <dir> <display>` starts Xvfb on the
# display (1280x800, no TCP) and openbox on it and waits for both; `stop <dir>` stops both by the
# process ids recorded in <dir> and removes it. A missing program fails the start, so the desktop
# tests can never be skipped silently.
#
# Each wait ends on an event, so a loaded machine only makes it longer: Xvfb writes its display
# number to a pipe once it accepts clients, openbox runs a command that writes to another once it
# manages the screen, and either pipe ends without a word when its program exits first. Xvfb runs
# with -noreset: it would otherwise reset when its last client leaves, and a window manager that
# connects in that moment finds no display. An openbox that exits before it comes up is started
# again, a few times.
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
    deadline=$((SECONDS + 50))
    rm -f "$dir/xvfb.ready" && mkfifo "$dir/xvfb.ready"
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset -displayfd 3 3>"$dir/xvfb.ready" \
      >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    if ! read -r -t 30 _ <"$dir/xvfb.ready" || ! DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
      cat "$dir/xvfb.log" >&2; echo "desktop: Xvfb did not come up" >&2; stop_recorded; exit 1
    fi
    rm -f "$dir/xvfb.ready"
    up=""
    for attempt in 1 2 3; do
      rm -f "$dir/openbox.ready" && mkfifo "$dir/openbox.ready"
      # openbox holds the pipe open while it runs; its start-up command writes once it manages the screen.
      ZUVO_WM_READY=$dir/openbox.ready HOME=$dir DISPLAY=$display \
        openbox --sm-disable --startup 'sh -c "echo up >\"$ZUVO_WM_READY\""' 3>"$dir/openbox.ready" \
        >>"$dir/openbox.log" 2>&1 &
      echo $! >"$dir/openbox.pid"
      exec {ready}<"$dir/openbox.ready"
      word=""
      status=142  # a time-out, as read reports one
      wait_for=$((deadline - SECONDS))
      if [ "$wait_for" -gt 0 ]; then status=0; read -r -t "$wait_for" word <&"$ready" || status=$?; fi
      exec {ready}<&-
      rm -f "$dir/openbox.ready"
      if [ "$word" = up ] && DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
        up=yes
        break
      fi
      # The pipe ended without a word: openbox exited. A time-out ends the tries.
      [ "$status" -eq 1 ] && [ -z "$word" ] || break
      echo "desktop: openbox exited before it came up (attempt $attempt)" >>"$dir/openbox.log"
    done
    [ -n "$up" ] || { cat "$dir/openbox.log" >&2; echo "desktop: openbox did not come up" >&2; stop_recorded; exit 1; }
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

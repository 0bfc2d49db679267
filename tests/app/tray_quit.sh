#!/usr/bin/env bash
# The real program with a real tray host: pevra_native docks its icon in trayer, the tray menu's
# "Выйти из приложения" is chosen with the pointer and the keyboard, and the program ends with 0.
# Runs under an X server of its own (tests/support/on_x11.sh) and a private session bus, so the
# icon goes to the X11 tray and not to a desktop panel's watcher.
#   tray_quit.sh PEVRA_NATIVE [RUNS]
set -uo pipefail
program=$1
runs=${2:-1}
for tool in trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "tray_quit: $tool is not installed (scripts/setup installs it)"; exit 1; }
done
[[ -n "${DISPLAY:-}" ]] || { echo "tray_quit: no DISPLAY (run it through on_x11.sh)"; exit 1; }
# Without its icon file the program starts with no tray and says nothing about it.
icon_file=$(dirname "$program")/data/assets/pevra.ico
[[ -f "$icon_file" ]] || { echo "tray_quit: $icon_file is missing (build the pevra_assets target)"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pevra-tray-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A user of its own: settings, stored files and the single-instance lock stay inside the folder.
mkdir -m 700 -p "$work/home" "$work/runtime"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
export QT_QPA_PLATFORM=xcb

trayer --edge top --align right --widthtype request --height 32 --SetDockType true --expand false \
  >"$work/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  xdotool search --class trayer >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --class trayer >/dev/null 2>&1 || { echo "tray_quit: trayer did not start"; cat "$work/trayer.log"; exit 1; }

# The icon is the client window trayer embeds into its panel (a socket window per icon).
icon_window() {
  local tray
  for tray in $(xdotool search --class trayer 2>/dev/null); do
    xwininfo -children -id "$tray" 2>/dev/null | awk '/^ +0x/ {print $1}' | while read -r socket; do
      xwininfo -children -id "$socket" 2>/dev/null | awk '/^ +0x.*"pevra_native"/ {print $1}'
    done
  done | head -1
}

failures=0
for run in $(seq 1 "$runs"); do
  "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
  icon=""
  for _ in $(seq 1 200); do
    icon=$(icon_window)
    [[ -n "$icon" ]] && xwininfo -id "$icon" 2>/dev/null | grep -q 'IsViewable' && break
    icon=""
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z "$icon" ]]; then
    echo "tray_quit: run $run: the icon never docked"
    cat "$work/program.log"
    kill "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
    failures=$((failures + 1))
    continue
  fi
  status=""
  # Without a window manager the program's window may lie over the panel: the panel comes up.
  # The menu opens on a right click on the icon; Up picks its last item, "Выйти из приложения".
  for _ in $(seq 1 20); do
    for tray in $(xdotool search --class trayer 2>/dev/null); do xdotool windowraise "$tray" 2>/dev/null; done
    xdotool mousemove --window "$icon" 8 8 click 3
    sleep 0.5
    xdotool key Up Return
    for _ in $(seq 1 30); do
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$program_pid" 2>/dev/null || break
  done
  if kill -0 "$program_pid" 2>/dev/null; then
    echo "tray_quit: run $run: still running after the tray menu's quit"
    kill "$program_pid" 2>/dev/null
  fi
  wait "$program_pid"
  status=$?
  echo "tray_quit: run $run: exit code $status"
  if [[ $status -ne 0 ]]; then
    failures=$((failures + 1))
    tail -40 "$work/program.log"
  fi
done
[[ $failures -eq 0 ]]

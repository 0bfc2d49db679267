#!/usr/bin/env bash
# Runs a test program on the X11 platform under an Xvfb of its own; the server picks a free
# display itself (-displayfd), so parallel runs never race for a number.
set -euo pipefail
fifo=$(mktemp -u "${TMPDIR:-/tmp}/pevra-x11-XXXXXX")
mkfifo -m 600 "$fifo"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$fifo"' EXIT
if ! read -r -t 20 display <"$fifo"; then
  echo "on_x11: Xvfb did not start" >&2
  exit 1
fi
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"

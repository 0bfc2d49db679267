#!/usr/bin/env bash
# scripts/run without a display stops before set-up and the build: it fails with the hint and
# leaves the build folder it was given uncreated.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PEVRA_BUILD_DIR="$work/build" "$root/scripts/run" 2>&1)
status=$?
[[ $status -eq 1 ]] || { echo "exit status $status, expected 1: $output"; exit 1; }
grep -q 'no display here' <<<"$output" || { echo "no hint in: $output"; exit 1; }
[[ ! -e "$work/build" ]] || { echo "the build ran before the display check"; exit 1; }
grep -q 'setup: installing' <<<"$output" && { echo "set-up ran before the display check"; exit 1; }
exit 0

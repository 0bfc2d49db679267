#!/usr/bin/env bash
# Ten video calls of 15 s each with a PipeWire virtual camera at 1280x720, 24 frames a second:
#   bench/camera_calls/run.sh [BUILD_DIR] [CALLS] [SECONDS]
# Prints, per call and side, the camera frames taken in and the frames sent and received over
# the measured seconds, and how many calls kept sending video at the camera's rate on both sides.
# Each call gets a PipeWire session and virtual camera of its own: the GStreamer node that stands
# in for the camera stops serving anyone after a few streams have come and gone, which a camera
# does not do. The logs of a call that falls below the camera's rate (the client's, PipeWire's,
# wireplumber's and the camera's) are kept, and their folder is printed at the end.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
calls=${2:-10}
seconds=${3:-15}
bench="$build/bench/camera_calls/bench_camera_calls"
[[ -x "$bench" ]] || { echo "run.sh: build bench_camera_calls first (cmake --build $build --target bench_camera_calls)" >&2; exit 1; }
echo "$calls video calls of $seconds s, camera 1280x720 at 24 frames/s"
kept=0
logs=$(mktemp -d "${TMPDIR:-/tmp}/pevra-camera-calls-XXXXXX")
for call in $(seq 1 "$calls"); do
  mkdir -p "$logs/call-$call"
  line=$("$root/tests/support/with_pipewire_camera.sh" --size 1280x720 --rate 24 --keep-logs "$logs/call-$call" \
    "$bench" 1 "$seconds" 2>"$logs/call-$call/client.log" | tee "$logs/call-$call/output.log" | grep '^call ' |
    sed "s/^call  *1:/call $call:/")
  echo "${line:-call $call: no result}"
  if [[ "$line" == *"kept video"* ]]; then
    kept=$((kept + 1))
    rm -rf "${logs:?}/call-$call"
  fi
done
echo "$kept of $calls calls kept sending video at the camera's rate on both sides"
if [[ $kept -eq $calls ]]; then
  rmdir "$logs"
else
  echo "logs of the other calls: $logs"
fi
[[ $kept -eq $calls ]]

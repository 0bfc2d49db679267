#!/usr/bin/env bash
# Runs a command inside a PipeWire session of its own (pipewire and wireplumber in a private
# runtime folder) that has one virtual camera: a GStreamer test picture served as a PipeWire
# video source node, as a desktop's camera portal would give it. The command finds it through
# autovideosrc; PEVRA_PIPEWIRE_CAMERA is set for it. With --keep-logs the session's own logs
# (pipewire, wireplumber, the camera's) are copied into DIR when it ends.
#   with_pipewire_camera.sh [--size WxH] [--rate N] [--keep-logs DIR] command [arguments]
set -uo pipefail
size=1280x720
rate=24
keep_logs=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --keep-logs) keep_logs=$2; shift 2 ;;
    *) break ;;
  esac
done
# wireplumber talks to the session bus; a test run may not have one.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$0" --size "$size" --rate "$rate" ${keep_logs:+--keep-logs "$keep_logs"} "$@"
fi
for tool in pipewire wireplumber pw-cli gst-launch-1.0; do
  command -v "$tool" >/dev/null || { echo "with_pipewire_camera: $tool is not installed (scripts/setup installs it)"; exit 1; }
done
gst-inspect-1.0 pipewiresink >/dev/null 2>&1 || { echo "with_pipewire_camera: GStreamer's PipeWire elements are missing"; exit 1; }

runtime=$(mktemp -d "${TMPDIR:-/tmp}/pevra-pipewire-XXXXXX")
pids=()
camera=""
cleanup() {
  if [[ -n "$camera" ]] && ! kill -0 "$camera" 2>/dev/null; then
    echo "with_pipewire_camera: the virtual camera had ended before the command" >>"$runtime/camera.log"
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  [[ -n "$keep_logs" ]] && mkdir -p "$keep_logs" && cp "$runtime"/*.log "$keep_logs"/ 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$runtime
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR

pipewire >"$runtime/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  [[ -S "$runtime/pipewire-0" ]] && break
  sleep 0.05
done
wireplumber >"$runtime/wireplumber.log" 2>&1 &
pids+=($!)
# A camera offers one packed YUV format at one size and rate, as most webcams do, and hands
# frames on as they are captured (the live source paces them; no clock holds them back, which
# with two streams on the node stalls both).
width=${size%x*}
height=${size#*x}
gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte \
  ! "video/x-raw,format=YUY2,width=$width,height=$height,framerate=$rate/1" \
  ! pipewiresink mode=provide sync=false client-name=pevra-virtual-camera \
    stream-properties="props,media.class=Video/Source,media.role=Camera,node.description=Virtual-camera" \
  >"$runtime/camera.log" 2>&1 &
camera=$!
pids+=($!)
ready=""
for _ in $(seq 1 100); do
  if pw-cli ls Node 2>/dev/null | grep -q 'media.class = "Video/Source"' &&
     pw-cli ls Client 2>/dev/null | grep -qi wireplumber; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  echo "with_pipewire_camera: the virtual camera did not appear"
  tail -20 "$runtime"/*.log
  exit 1
fi
# wireplumber links new streams to the camera once it has seen the node.
sleep 1
PEVRA_PIPEWIRE_CAMERA="$width"x"$height"@"$rate" "$@"

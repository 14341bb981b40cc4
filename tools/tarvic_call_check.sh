#!/usr/bin/env bash
# Exit statuses and CameraInfo publishing of tarvic_call:
#   tools/tarvic_call_check.sh TARVIC_CALL WORK_DIR
set -uo pipefail
call="$1"
work="$2"
rm -rf "$work" && mkdir -p "$work"
failures=0
expect() {  # expect STATUS DESCRIPTION -- command...
  local want="$1" what="$2"
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want" >&2
    cat "$work/out" "$work/err" >&2
    failures=$((failures + 1))
  fi
}

# An error reply: exit 1, the reply on stdout.
expect 1 "unsafe uuid" -- "$call" /tarvic_build '{"uuid": ".."}' --ros-args -p "map_dir:=$work/map"
grep -q '"error_code":"REQUEST_PARSE_ERROR"' "$work/out" || { echo "FAIL: no error reply on stdout" >&2; failures=$((failures + 1)); }

# A request file and a service name without its leading '/': an empty layout builds nothing but succeeds.
printf 'router: {}\n' >"$work/spot.yaml"
printf '{"uuid": "t1"}' >"$work/request.json"
expect 0 "request file" -- "$call" tarvic_build "@$work/request.json" \
  --ros-args -p "spot_config:=$work/spot.yaml" -p "map_dir:=$work/map"
[ -f "$work/map/t1/meshes/roster.json" ] || { echo "FAIL: roster not written" >&2; failures=$((failures + 1)); }

# Parameters from a file.
printf '/**:\n  ros__parameters:\n    spot_config: "%s"\n    map_dir: "%s"\n' "$work/spot.yaml" "$work/map2" >"$work/params.yaml"
expect 0 "params file" -- "$call" /tarvic_build '{"uuid": "t2"}' --ros-args --params-file "$work/params.yaml"
[ -f "$work/map2/t2/meshes/roster.json" ] || { echo "FAIL: params file not applied" >&2; failures=$((failures + 1)); }

# Calls that cannot be made: exit 3.
expect 3 "unknown service" -- "$call" /no_such_service '{}'
expect 3 "missing request file" -- "$call" /tarvic_build "@$work/missing.json"
expect 2 "usage" -- "$call" /tarvic_build

# The node takes a published CameraInfo (exit 3 would mean it did not).
cat >"$work/camera.yaml" <<'YAML'
image_width: 640
image_height: 480
distortion_model: plumb_bob
camera_matrix: {rows: 3, cols: 3, data: [600.0, 0.0, 320.0, 0.0, 600.0, 240.0, 0.0, 0.0, 1.0]}
distortion_coefficients: {rows: 1, cols: 5, data: [0.0, 0.0, 0.0, 0.0, 0.0]}
YAML
expect 0 "camera info" -- "$call" --camera-info "$work/camera.yaml" /tarvic_build '{"uuid": "t3"}' \
  --ros-args -p "spot_config:=$work/spot.yaml" -p "map_dir:=$work/map"
printf 'k: [0, 0, 0, 0, 0, 0, 0, 0, 1]\n' >"$work/bad_camera.yaml"
expect 3 "camera info without intrinsics" -- "$call" --camera-info "$work/bad_camera.yaml" /tarvic_build '{"uuid": "t3"}' \
  --ros-args -p "map_dir:=$work/map"

exit $((failures > 0))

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

# An empty layout builds nothing: a build failure, and no roster.
printf 'router: {}\n' >"$work/spot.yaml"
expect 1 "empty layout" -- "$call" /tarvic_build '{"uuid": "t1"}' \
  --ros-args -p "spot_config:=$work/spot.yaml" -p "map_dir:=$work/map"
grep -q '"error_code":"BUILD_FAILED"' "$work/out" && [ ! -e "$work/map/t1/meshes/roster.json" ] ||
  { echo "FAIL: an empty layout did not fail the build" >&2; failures=$((failures + 1)); }

# Small toilets (one trajectory per body part) whose builds succeed.
"$(dirname "$call")/tarvic_make_sample_map" "$work/small1" --uuid t1 --points 500 --trajs 1 >/dev/null
"$(dirname "$call")/tarvic_make_sample_map" "$work/small2" --uuid t2 --points 500 --trajs 1 >/dev/null

# A request file and a service name without its leading '/'.
printf '{"uuid": "t1"}' >"$work/request.json"
expect 0 "request file" -- "$call" tarvic_build "@$work/request.json" \
  --ros-args -p "spot_config:=$work/small1/config/spot_config.yaml" -p "map_dir:=$work/small1/map"
[ -f "$work/small1/map/t1/meshes/roster.json" ] || { echo "FAIL: roster not written" >&2; failures=$((failures + 1)); }

# Parameters from a file.
printf '/**:\n  ros__parameters:\n    spot_config: "%s"\n    map_dir: "%s"\n' "$work/small2/config/spot_config.yaml" \
  "$work/small2/map" >"$work/params.yaml"
expect 0 "params file" -- "$call" /tarvic_build '{"uuid": "t2"}' --ros-args --params-file "$work/params.yaml"
[ -f "$work/small2/map/t2/meshes/roster.json" ] || { echo "FAIL: params file not applied" >&2; failures=$((failures + 1)); }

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
expect 0 "camera info" -- "$call" --camera-info "$work/camera.yaml" /tarvic_build '{"uuid": "t1"}' \
  --ros-args -p "spot_config:=$work/small1/config/spot_config.yaml" -p "map_dir:=$work/small1/map"
printf 'k: [0, 0, 0, 0, 0, 0, 0, 0, 1]\n' >"$work/bad_camera.yaml"
expect 3 "camera info without intrinsics" -- "$call" --camera-info "$work/bad_camera.yaml" /tarvic_build '{"uuid": "t3"}' \
  --ros-args -p "map_dir:=$work/map"

# Ctrl-C during a build: the build stops at the next mesh with its error reply, keeps the roster of
# the last finished build and the program ends; the caller got no reply (exit 3). Enough points
# that the other eight meshes take seconds after the first one is logged.
"$(dirname "$call")/tarvic_make_sample_map" "$work/sample" --points 60000 >/dev/null
mkdir -p "$work/sample/map/sample_toilet/meshes"
printf '{"uuid": "sample_toilet"}' >"$work/sample/map/sample_toilet/meshes/roster.json"
"$call" /tarvic_build '{"uuid": "sample_toilet"}' --ros-args -p "spot_config:=$work/sample/config/spot_config.yaml" \
  -p "map_dir:=$work/sample/map" >"$work/out" 2>"$work/err" &
build_pid=$!
until grep -q '\[build_timing\]' "$work/err" || ! kill -0 "$build_pid" 2>/dev/null; do sleep 0.05; done
kill -INT "$build_pid"
wait "$build_pid"
got=$?
meshes=$(find "$work/sample/map/sample_toilet/meshes" -name viz_smesh.glb | wc -l)
if [ "$got" -ne 3 ] || ! grep -q 'interrupted by shutdown before the reply from /tarvic_build' "$work/err" ||
  ! grep -q '\[BUILD_FAILED\] spot_init failed: build interrupted by shutdown' "$work/err" ||
  [ "$(cat "$work/sample/map/sample_toilet/meshes/roster.json")" != '{"uuid": "sample_toilet"}' ] ||
  [ "$meshes" -ge 9 ]; then
  echo "FAIL: Ctrl-C during a build: exit $got, $meshes mesh(es) built" >&2
  tail -n 20 "$work/err" >&2
  failures=$((failures + 1))
fi

exit $((failures > 0))

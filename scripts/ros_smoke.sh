#!/usr/bin/env bash
# The DDS smoke test of the ROS 2 stage, with the workspace's install/setup.bash sourced:
#   scripts/ros_smoke.sh WORK_DIR
# Runs the installed node through `ros2 run` on the sample toilet and checks it from outside with the
# ros2 CLI: its services, parameters (read-only: `ros2 param set` is refused) and CameraInfo
# subscription in the ROS graph, one call of every
# service, the component (`ros2 component types`, the launcher, `component_container` +
# `ros2 component load`), and that Ctrl-C ends every program with status 0. Run it under
# scripts/ros_domain_exec.sh (ROS_LOCALHOST_ONLY=1 and a ROS_DOMAIN_ID of its own), as
# scripts/ros_stage.sh does. Every program it starts is stopped by its process id; the CLI runs
# without the ros2 daemon.
set -euo pipefail
set -m  # each background program in a process group of its own, so Ctrl-C reaches it as from a terminal
work_dir="$1"
points="${TARVIC_DEMO_POINTS:-6000}"
uuid="sample_toilet"
service_type="orvane_protocol/srv/StringJson"
services=(/tarvic_build /tarvic_dirt /tarvic_dirt_yolo /spot_stain_history_update /spot_project_image_points)
parameters=(camera_info_topic manual_service_enabled map_dir max_cache_size scan_root spot_config
  stain_history_config valid_depth_max_mm valid_depth_min_mm viz_config)
camera_topic="/camera_06/color/camera_info"
camera_type="sensor_msgs/msg/CameraInfo"
startup_timeout=120

rm -rf "$work_dir"
mkdir -p "$work_dir"
work_dir="$(cd "$work_dir" && pwd)"
running=()

fail() {
  echo "ROS 2 smoke test FAILED: $*" >&2
  exit 1
}

stop_all() {
  for pid in "${running[@]}"; do
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT

# start NAME COMMAND...: runs COMMAND in the background, output in WORK_DIR/NAME.log; sets started_pid.
start() {
  local name="$1"
  shift
  "$@" >"$work_dir/$name.log" 2>&1 &
  started_pid=$!
  running+=("$started_pid")
  echo "   started $name (pid $started_pid): $*"
}

# stop PID NAME: Ctrl-C to the program's process group; it must end, with status 0.
stop() {
  local pid="$1" name="$2" status=0 deadline=$((SECONDS + 60))
  kill -INT -- "-$pid"
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && fail "$name did not end within 60 s of Ctrl-C"
  wait "$pid" || status=$?
  local remaining=()
  for other in "${running[@]}"; do
    [ "$other" = "$pid" ] || remaining+=("$other")
  done
  running=("${remaining[@]}")
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$work_dir/$name.log" >&2
    fail "$name ended with status $status after Ctrl-C"
  fi
  echo "   $name: Ctrl-C, exit status 0"
}

# wait_until SECONDS COMMAND...: retries COMMAND (discovery takes a moment) until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

services_listed() {
  ros2 service list --no-daemon -t >"$work_dir/service_list.txt" 2>/dev/null || return 1
  local service
  for service in "$@"; do
    grep -qxF "$service [$service_type]" "$work_dir/service_list.txt" || return 1
  done
}

parameters_listed() {
  ros2 param list --no-daemon /tarvic_node >"$work_dir/param_list.txt" 2>/dev/null || return 1
  local parameter
  for parameter in "${parameters[@]}"; do
    grep -qxF "  $parameter" "$work_dir/param_list.txt" || return 1
  done
}

# param_answered VERB ARGS...: `ros2 param VERB /tarvic_node ARGS...` reached the node (its output,
# in WORK_DIR/param_VERB.txt, is the node's answer rather than "Node not found").
param_answered() {
  local verb="$1"
  shift
  ros2 param "$verb" --no-daemon /tarvic_node "$@" >"$work_dir/param_$verb.txt" 2>&1 || true
  grep -qE "^(Set parameter successful|Setting parameter failed|[A-Za-z ]+ value is:)" "$work_dir/param_$verb.txt"
}

camera_subscribed() {
  ros2 topic info --no-daemon "$camera_topic" >"$work_dir/topic_info.txt" 2>/dev/null || return 1
  grep -qxF "Type: $camera_type" "$work_dir/topic_info.txt" &&
    grep -qxF "Subscription count: 1" "$work_dir/topic_info.txt"
}

container_ready() {
  ros2 service list --no-daemon --include-hidden-services >"$work_dir/service_list_all.txt" 2>/dev/null &&
    grep -qxF /ComponentManager/_container/load_node "$work_dir/service_list_all.txt"
}

# call SERVICE JSON [--require-success]: the reply must be a JSON object with a "success" key.
call() {
  local service="$1" request="$2" out="$work_dir/call${1//\//_}.txt"
  local yaml="{data: '${request//\'/\'\'}'}"
  timeout 600 ros2 service call "$service" "$service_type" "$yaml" >"$out" 2>&1 ||
    { cat "$out" >&2; fail "ros2 service call $service did not answer"; }
  /usr/bin/python3 - "$out" "${3:-}" <<'EOF' || { cat "$out" >&2; fail "$service: reply without a JSON \"success\""; }
import ast, json, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
found = re.search(r"^orvane_protocol\.srv\.StringJson_Response\(data=(.*)\)\s*$", text, re.M)
if not found:
    sys.exit("no response line")
reply = json.loads(ast.literal_eval(found.group(1)))
if not isinstance(reply, dict) or "success" not in reply:
    sys.exit("no \"success\" key")
print("   reply:", json.dumps({key: reply[key] for key in ("success", "error_code", "message") if key in reply},
                              ensure_ascii=False))
if sys.argv[2] == "--require-success" and reply["success"] is not True:
    sys.exit("not a success")
EOF
}

echo "== ROS 2 smoke test (ROS_DOMAIN_ID=${ROS_DOMAIN_ID:-unset}, ROS_LOCALHOST_ONLY=${ROS_LOCALHOST_ONLY:-unset})"
sample="$work_dir/sample"
prefix="$(ros2 pkg prefix tarvic)"
echo "== Sample toilet ($points points per body part) in $sample"
"$prefix/lib/tarvic/tarvic_make_sample_map" "$sample" --uuid "$uuid" --points "$points" >"$work_dir/sample_map.log"
node_args=(--ros-args -p "spot_config:=$sample/config/spot_config.yaml" -p "map_dir:=$sample/map")

echo "== ros2 component types"
ros2 component types tarvic | tee "$work_dir/component_types.txt"
grep -qE "^ *tarvic_ns::TarvicNode$" "$work_dir/component_types.txt" || fail "tarvic_ns::TarvicNode not registered"

echo "== ros2 run tarvic tarvic"
start node ros2 run tarvic tarvic "${node_args[@]}"
node_pid=$started_pid
wait_until "$startup_timeout" services_listed "${services[@]}" ||
  { cat "$work_dir/node.log" >&2; fail "not every service in ros2 service list: ${services[*]}"; }
grep -F "[$service_type]" "$work_dir/service_list.txt"
wait_until "$startup_timeout" parameters_listed || { cat "$work_dir/param_list.txt" >&2; fail "parameters missing"; }
echo "   ros2 param list /tarvic_node: ${parameters[*]}"
# The node reads its parameters once, at construction: a set must be refused and leave the
# default (5) in place.
wait_until "$startup_timeout" param_answered set max_cache_size 7 ||
  { cat "$work_dir/param_set.txt" >&2; fail "no answer to ros2 param set"; }
grep -qxF "Setting parameter failed: parameter 'max_cache_size' cannot be set because it is read-only" \
  "$work_dir/param_set.txt" || { cat "$work_dir/param_set.txt" >&2; fail "ros2 param set max_cache_size was not refused"; }
wait_until "$startup_timeout" param_answered get max_cache_size ||
  { cat "$work_dir/param_get.txt" >&2; fail "no answer to ros2 param get"; }
grep -qxF "Integer value is: 5" "$work_dir/param_get.txt" ||
  { cat "$work_dir/param_get.txt" >&2; fail "max_cache_size is no longer 5 after the refused set"; }
echo "   ros2 param set max_cache_size 7: refused as read-only; ros2 param get: still 5"
wait_until "$startup_timeout" camera_subscribed || { cat "$work_dir/topic_info.txt" >&2; fail "no CameraInfo subscription"; }
echo "   ros2 topic info $camera_topic: $camera_type, 1 subscription"

for service in "${services[@]}"; do
  echo "== ros2 service call $service"
  if [ "$service" = /tarvic_build ]; then
    call "$service" "{\"uuid\": \"$uuid\"}" --require-success
  else
    call "$service" "{}"
  fi
done
meshes=$(find "$sample/map/$uuid/meshes" -name mesh.json | wc -l)
[ "$meshes" -ge 9 ] || fail "/tarvic_build wrote $meshes meshes, expected 9 (3 body parts x 3 trajectories)"
echo "   /tarvic_build wrote $meshes meshes"
stop "$node_pid" node

echo "== ros2 run tarvic tarvic_component"
start launcher ros2 run tarvic tarvic_component "${node_args[@]}"
wait_until "$startup_timeout" services_listed /tarvic_build ||
  { cat "$work_dir/launcher.log" >&2; fail "the launcher's node offers no /tarvic_build"; }
stop "$started_pid" launcher

echo "== component_container + ros2 component load"
start container ros2 run rclcpp_components component_container
container_pid=$started_pid
wait_until "$startup_timeout" container_ready ||
  { cat "$work_dir/container.log" >&2; fail "no /ComponentManager"; }
ros2 component load --no-daemon /ComponentManager tarvic tarvic_ns::TarvicNode \
  -p "spot_config:=$sample/config/spot_config.yaml" -p "map_dir:=$sample/map" | tee "$work_dir/component_load.txt"
grep -q "^Loaded component .* as '/tarvic_node'" "$work_dir/component_load.txt" || fail "ros2 component load"
wait_until "$startup_timeout" services_listed "${services[@]}" || fail "the loaded component offers not every service"
call /tarvic_build "{}"
stop "$container_pid" container
echo "== ROS 2 smoke test passed"

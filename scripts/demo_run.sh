#!/usr/bin/env bash
# The main job on the synthetic sample toilet, given a built tree:
#   scripts/demo_run.sh BUILD_DIR OUTPUT_DIR
# generates the sample toilet under OUTPUT_DIR, builds every mesh of it through "/tarvic_build"
# (tarvic_call, node in-process), then prints the roster and where meshes and scenes were written,
# and plans the sample dirt request of the bowl (open/bodyinside) through "/tarvic_dirt".
# Then it sends the sample camera frame's YOLO request to "/tarvic_dirt_yolo" (with the frame's
# CameraInfo) and prints the chosen trajectories per body part and the case's files.
# Exits non-zero when a reply is an error, a mesh, scene or case file is missing, or the plan
# leaves a dirty face uncovered.
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
out_dir="$2"
points="${TARVIC_DEMO_POINTS:-20000}"
uuid="sample_toilet"

make_map="$build_dir/tools/tarvic_make_sample_map"
call="$build_dir/tools/tarvic_call"
for program in "$make_map" "$call"; do
  [ -x "$program" ] || { echo "missing program: $program (build first)" >&2; exit 1; }
done

rm -rf "$out_dir"
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"

# Calls one service of a node on the sample map: call_service REPLY_FILE LOG_FILE [tarvic_call ARGS...].
# Stops the script with the reply and the end of the node's log when the call fails.
call_service() {
  local reply="$1" log="$2"
  shift 2
  if ! "$call" "$@" --ros-args -p "spot_config:=$out_dir/config/spot_config.yaml" \
      -p "map_dir:=$out_dir/map" >"$reply" 2>"$log"; then
    echo "${*: -2:1} failed:" >&2
    cat "$reply" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

echo "== Generating the sample toilet ($points points per body part) in $out_dir"
"$make_map" "$out_dir" --uuid "$uuid" --points "$points"

echo "== Calling /tarvic_build (node log: $out_dir/node.log)"
call_service "$out_dir/build_reply.json" "$out_dir/node.log" /tarvic_build "{\"uuid\": \"$uuid\"}"

meshes="$out_dir/map/$uuid/meshes"
echo "== Roster ($meshes/roster.json)"
cat "$meshes/roster.json"

echo "== Build timing"
grep -o '\[build_timing\].*' "$out_dir/node.log" || true

echo "== Mesh directories"
mesh_count=0
while IFS= read -r dir; do
  echo "  $(dirname "$dir")"
  mesh_count=$((mesh_count + 1))
done < <(find "$meshes" -name mesh.json | sort)

echo "== Scenes"
scene_count=0
while IFS= read -r scene; do
  echo "  $scene"
  scene_count=$((scene_count + 1))
done < <(find "$meshes" -name '*.glb' | sort)

echo "== $mesh_count meshes, $scene_count scenes"
if [ "$mesh_count" -lt 9 ] || [ "$scene_count" -lt 9 ]; then
  echo "expected 9 meshes (3 body parts x 3 trajectories) with their scenes" >&2
  exit 1
fi

# The scenes are checked with the Khronos glTF validator when it is installed (scripts/install_deps.sh).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
validator="$root/test/gltf_validator/validate_glb.js"
if command -v node >/dev/null 2>&1 && [ -d "$root/test/gltf_validator/node_modules/gltf-validator" ]; then
  echo "== Validating the scenes"
  node "$validator" "$meshes" | tail -n 1
fi

echo "== Calling /tarvic_dirt with $out_dir/requests/dirt_open_bodyinside.json"
dirt_reply="$out_dir/dirt_reply.json"
call_service "$dirt_reply" "$out_dir/dirt_node.log" /tarvic_dirt "@$out_dir/requests/dirt_open_bodyinside.json"
# The reply is one compact line; the last "n_dirty_faces" is the plan's (group rows come first).
min_traj_indexes="$(grep -o '"min_traj_indexes":\[[^]]*\]' "$dirt_reply")"
n_traj_min="$(grep -o '"n_traj_min":[0-9]*' "$dirt_reply" | tail -n 1)"
n_dirty_faces="$(grep -o '"n_dirty_faces":[0-9]*' "$dirt_reply" | tail -n 1 | cut -d: -f2)"
covered_faces="$(grep -o '"hit_dirty_faces":\[[^]]*\]' "$dirt_reply" | sed 's/.*\[//; s/\]//' | tr ',' '\n' \
  | grep . | sort -u | wc -l | tr -d ' ')"
echo "  $min_traj_indexes"
echo "  $n_traj_min"
echo "  dirty faces: $n_dirty_faces, covered by the plan: $covered_faces"
grep -o '\[timing\]\[dirt_solve\].*' "$out_dir/dirt_node.log" || true
scene="$out_dir/viz/min_traj_dirt_open_bodyinside.glb"
if [ ! -s "$scene" ]; then
  echo "the dirt scene $scene was not written" >&2
  exit 1
fi
echo "  scene written: $scene"
if [ -z "$n_dirty_faces" ] || [ "$n_dirty_faces" -eq 0 ] || [ "$covered_faces" != "$n_dirty_faces" ]; then
  echo "expected a plan covering every dirty face of the sample dirt" >&2
  exit 1
fi

# The dirt plan of the recorded camera frame: YOLO detections of three painted stains on the bowl.
camera_dir="$out_dir/camera"
echo "== Calling /tarvic_dirt_yolo on the camera frame (node log: $out_dir/node_yolo.log)"
yolo_reply="$out_dir/dirt_yolo_reply.json"
call_service "$yolo_reply" "$out_dir/node_yolo.log" --camera-info "$camera_dir/camera_info.yaml" \
  /tarvic_dirt_yolo "@$camera_dir/dirt_yolo_request.json"
grep -o '\[timing\]\[dirt_yolo_target\].*' "$out_dir/node_yolo.log" || true
/usr/bin/python3 - "$yolo_reply" "$camera_dir" <<'PY'
import json, os, sys
reply = json.load(open(sys.argv[1]))
camera_dir = sys.argv[2]
request = json.load(open(os.path.join(camera_dir, "dirt_yolo_request.json")))
masks = len(request["yolo_result"]["instance_masks"])
print("== Chosen trajectories (min_traj_indexes) per body part")
for name, entry in sorted(reply["multipart_result"].items()):
    plan = entry.get("min_traj_indexes") if entry.get("success") else entry.get("message")
    print(f"  {name}: {plan}")
problems = []
if not reply.get("success") or not reply.get("min_traj_indexes"):
    problems.append("no bodyinside plan")
dirts = sum(len(items) for part in reply["filtered_dirt_list"].values() for items in part.values())
print(f"== {dirts} filtered dirt(s) for {masks} mask(s)")
if dirts != masks:
    problems.append("expected one filtered dirt per mask")
stamp = os.path.basename(request["depth_path"]).split("_")[0]
record = os.path.join(camera_dir, f"autosave_{request['case_name']}_{stamp}.json")
if not os.path.isfile(record) or json.load(open(record))["output"] != reply:
    problems.append(f"autosave record {record} missing or not the reply")
print("== Case files")
for suffix in ("_yolo_detect.png", "_spot_result.png", "_filtered_dirt_list.json", "_bodyinside_unmatched_stain.png"):
    path = os.path.join(camera_dir, stamp + suffix)
    print(f"  {path}")
    if not os.path.isfile(path):
        problems.append(f"missing {path}")
print(f"  {record}")
for path in reply.get("viz_result_paths", []):
    print(f"  {path}")
if problems:
    sys.exit("dirt yolo check failed: " + "; ".join(problems))
PY

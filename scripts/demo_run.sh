#!/usr/bin/env bash
# The main job on the synthetic sample toilet, given a built tree:
#   scripts/demo_run.sh BUILD_DIR OUTPUT_DIR
# generates the sample toilet under OUTPUT_DIR, builds every mesh of it through "/tarvic_build"
# (tarvic_call, node in-process), then prints the roster and where meshes and scenes were written,
# and plans the sample dirt request of the bowl (open/bodyinside) through "/tarvic_dirt".
# Then it sends the sample camera frame's YOLO request to "/tarvic_dirt_yolo" (with the frame's
# CameraInfo) and prints the chosen trajectories per body part and the case's files, folds the
# dirt it found into the stain history ("/spot_stain_history_update"), sends the frame taken
# after cleaning (the same stains again) until the history confirms them as old stains, and
# replays the sample's recorded cleaning task offline ("/stain_history_offline_replay_task").
# Exits non-zero, naming the step, when a reply is an error, an output file is missing, the plan
# leaves a dirty face uncovered or the history does not hold what the step expects.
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
"$make_map" "$out_dir" --uuid "$uuid" --points "$points" --replay-task | tee "$out_dir/sample_map.txt"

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
# Sends a camera frame's request to "/tarvic_dirt_yolo" and checks the reply:
#   dirt_yolo REQUEST_FILE NAME EXPECT
# with EXPECT "planned" (every mask becomes a filtered dirt with a bowl plan) or "old" (every mask
# matches a confirmed old stain and nothing is left to plan). Reply in NAME_reply.json.
dirt_yolo() {
  local request="$1" name="$2" expect="$3"
  echo "== Calling /tarvic_dirt_yolo with $request (node log: $out_dir/$name.log)"
  call_service "$out_dir/${name}_reply.json" "$out_dir/$name.log" --camera-info "$camera_dir/camera_info.yaml" \
    /tarvic_dirt_yolo "@$request"
  grep -o '\[timing\]\[dirt_yolo_target\] body_part=bodyinside.*' "$out_dir/$name.log" || true
  /usr/bin/python3 - "$out_dir/${name}_reply.json" "$request" "$expect" <<'PY'
import json, os, sys
reply = json.load(open(sys.argv[1]))
request = json.load(open(sys.argv[2]))
expect = sys.argv[3]
camera_dir = os.path.dirname(request["depth_path"])
masks = len(request["yolo_result"]["instance_masks"])
count = lambda lists: sum(len(items) for part in lists.values() for items in part.values())
dirts = count(reply["filtered_dirt_list"])
old = count(reply.get("matched_dirt_list", {}))
problems = []
if expect == "planned":
    print("  chosen trajectories (min_traj_indexes) per body part:")
    for name, entry in sorted(reply["multipart_result"].items()):
        plan = entry.get("min_traj_indexes") if entry.get("success") else entry.get("message")
        print(f"    {name}: {plan}")
    if not reply.get("success") or not reply.get("min_traj_indexes"):
        problems.append("no bodyinside plan")
    if dirts != masks:
        problems.append("expected one filtered dirt per mask")
    for part, classes in sorted(reply["filtered_dirt_list"].items()):
        for cls, items in sorted(classes.items()):
            for item in items:
                centre = ", ".join(f"{v:.3f}" for v in item["center_3d"])
                print(f"    dirt {part}/class {cls} at ({centre}) m")
else:
    for part, classes in sorted(reply.get("matched_dirt_list", {}).items()):
        for cls, items in sorted(classes.items()):
            for item in items:
                print(f"    old stain {item['stain_id']} ({part}/class {cls}), seen {item['lifetime_match_count']} "
                      "time(s): left out of the plan")
    if old != masks or dirts != 0:
        problems.append("expected every mask to match a confirmed old stain and none to be planned")
print(f"  {dirts} filtered dirt(s), {old} confirmed old stain(s) for {masks} mask(s)")
stamp = os.path.basename(request["depth_path"]).split("_")[0]
record = os.path.join(camera_dir, f"autosave_{request['case_name']}_{stamp}.json")
if not os.path.isfile(record) or json.load(open(record))["output"] != reply:
    problems.append(f"autosave record {record} missing or not the reply")
print("  case files:")
for suffix in ("_yolo_detect.png", "_spot_result.png", "_filtered_dirt_list.json"):
    path = os.path.join(camera_dir, stamp + suffix)
    print(f"    {path}")
    if not os.path.isfile(path):
        problems.append(f"missing {path}")
print(f"    {record}")
for path in reply.get("viz_result_paths", []):
    print(f"    {path}")
if problems:
    sys.exit("/tarvic_dirt_yolo check failed: " + "; ".join(problems))
PY
}

# Folds the filtered dirt of a "/tarvic_dirt_yolo" reply into the stain history and checks the
# reply, its files and the history:
#   history_update YOLO_REPLY NAME EXPECT [brief]
# EXPECT "new" (every dirt a new stain), "recurring" (every dirt matches a stain seen before that is
# not yet confirmed) or "confirmed" (every dirt's stain is promoted to "confirmed" by this update).
# "brief" prints the counts only.
history_update() {
  local yolo_reply="$1" name="$2" expect="$3" brief="${4:-}"
  /usr/bin/python3 - "$yolo_reply" "$uuid" >"$out_dir/${name}_request.json" <<'PY'
import json, sys
print(json.dumps({"uuid": sys.argv[2], "filtered_dirt_list": json.load(open(sys.argv[1]))["filtered_dirt_list"]}))
PY
  call_service "$out_dir/${name}_reply.json" "$out_dir/$name.log" /spot_stain_history_update \
    "@$out_dir/${name}_request.json"
  /usr/bin/python3 - "$out_dir/${name}_reply.json" "$expect" "$brief" <<'PY'
import json, os, sys
reply = json.load(open(sys.argv[1]))
expect = sys.argv[2]
brief = sys.argv[3] == "brief"
problems = []
files = [reply["history_file"], reply["history_update_audit"]]
files += list(reply["history_update_glb"].values()) + list(reply["history_update_html"].values())
for path in files:
    if not path or not os.path.isfile(path):
        problems.append(f"missing {path!r}")
if not reply["history_update_glb"] or not reply["history_update_html"]:
    problems.append("no scene or page written")
if problems:
    sys.exit("/spot_stain_history_update check failed: " + "; ".join(problems))
audit = json.load(open(reply["history_update_audit"]))
summary = audit["match_summary"]
print(f"  {reply['input_instances']} dirt(s): {summary['matched_existing_count']} matched a stored stain, "
      f"{summary['new_record_count']} new; update took {reply['history_update_ms']:.1f} ms")
dirt = audit["filtered_dirt_list"]
if not brief:
    print("  history:")
    for part, classes in sorted(audit["history_after"].items()):
        for cls, records in sorted(classes.items() if isinstance(classes, dict) else []):
            for r in records:
                print(f"    {part}/class {cls} stain {r['stain_id']}: {r['status']}, seen {r['lifetime_match_count']} "
                      "time(s)" + (f", expires {r['expires_at']}" if r["status"] == "confirmed" else ""))
inputs = summary["input_instances"]
records = [r for part in dirt for cls in dirt[part]
           for r in audit["history_after"].get(part, {}).get(cls, [])]
before = {r["stain_id"]: r for part in dirt for cls in dirt[part]
          for r in ((audit["history_before"] or {}).get(part, {}).get(cls, []))}
if expect == "new":
    ok = summary["new_record_count"] == inputs and all(r["status"] == "normal" for r in records)
elif expect == "recurring":
    ok = summary["matched_existing_count"] == inputs and summary["new_record_count"] == 0 and all(
        r["status"] == "normal" and r["lifetime_match_count"] == before[r["stain_id"]]["lifetime_match_count"] + 1
        for r in records)
else:
    ok = summary["matched_existing_count"] == inputs and all(
        r["status"] == "confirmed" and before[r["stain_id"]]["status"] != "confirmed" for r in records)
if inputs == 0 or len(records) != inputs or not ok:
    sys.exit(f"/spot_stain_history_update: expected every stain {expect} after this update")
if brief:
    sys.exit(0)
for key in ("history_file", "history_update_audit"):
    print(f"  {key}: {reply[key]}")
for key in ("history_update_glb", "history_update_html"):
    for part, path in sorted(reply[key].items()):
        print(f"  {key} {part}: {path}")
PY
}

dirt_yolo "$camera_dir/dirt_yolo_request.json" node_yolo planned

echo "== Cleaning result into the stain history: /spot_stain_history_update (node log: $out_dir/history_update_1.log)"
history_update "$out_dir/node_yolo_reply.json" history_update_1 new

# The frame after cleaning shows the same stains again: they recur, and once they have been seen
# confirmed_match_count times they are confirmed old stains, which the next plan leaves out.
dirt_yolo "$camera_dir/dirt_yolo_request_after_cleaning.json" node_yolo_after_cleaning planned
echo "== The stains are still there after cleaning: /spot_stain_history_update again"
history_update "$out_dir/node_yolo_after_cleaning_reply.json" history_update_2 recurring
confirm_count="$(sed -n 's/^  confirmed_match_count: *\([0-9]*\).*/\1/p' "$out_dir/config/stain_history_config.yaml")"
if [ -z "$confirm_count" ] || [ "$confirm_count" -lt 3 ]; then
  echo "expected a confirmed_match_count of 3 or more in $out_dir/config/stain_history_config.yaml" >&2
  exit 1
fi
for ((run = 3; run < confirm_count; run++)); do
  echo "== Cleaning run $run still finds them"
  history_update "$out_dir/node_yolo_after_cleaning_reply.json" "history_update_$run" recurring brief
done
echo "== Cleaning run $confirm_count still finds them (confirmed_match_count $confirm_count)"
history_update "$out_dir/node_yolo_after_cleaning_reply.json" "history_update_$confirm_count" confirmed
echo "== The confirmed old stains in the next frame (the same view again; its case files are replaced)"
dirt_yolo "$camera_dir/dirt_yolo_request_after_cleaning.json" node_yolo_old_stains old

# The recorded cleaning task of the sample (tarvic_make_sample_map --replay-task), replayed into
# the offline history under the scan root.
task_dir="$(sed -n 's/^replay_task_dir=//p' "$out_dir/sample_map.txt")"
echo "== Offline replay of the recorded task $task_dir (node log: $out_dir/replay.log)"
call_service "$out_dir/replay_reply.json" "$out_dir/replay.log" /stain_history_offline_replay_task \
  "{\"task_dir\": \"$task_dir\"}"
/usr/bin/python3 - "$out_dir/replay_reply.json" <<'PY'
import json, os, sys
reply = json.load(open(sys.argv[1]))
print("  files: " + ", ".join(f"{reply[key]} {key}" for key in ("scanned", "processed", "skipped", "failed")))
for entry in reply["loops"]:
    picture = os.path.basename(entry["old_stain_image_path"]) or "-"
    print(f"    loop {entry['loop']}: projected {entry['projected_count']}, matched {entry['history_match_count']}, "
          f"old stains {entry['old_stain_count']}, picture {picture}")
print(f"  offline history: {reply['history_path']}")
if reply["failed"] != 0 or reply["processed"] == 0 or not os.path.isfile(reply["history_path"]):
    sys.exit("offline replay check failed: a file failed, none was replayed or the history is missing")
PY
echo "== Main job done: $out_dir"

#!/usr/bin/env bash
# The main job on the synthetic sample toilet, given a built tree:
#   scripts/demo_run.sh BUILD_DIR OUTPUT_DIR
# generates the sample toilet under OUTPUT_DIR, builds every mesh of it through "/tarvic_build"
# (tarvic_call, node in-process), then prints the roster and where meshes and scenes were written.
# Exits non-zero when the build reply is an error or a mesh or scene is missing.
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

echo "== Generating the sample toilet ($points points per body part) in $out_dir"
"$make_map" "$out_dir" --uuid "$uuid" --points "$points"

echo "== Calling /tarvic_build (node log: $out_dir/node.log)"
reply_file="$out_dir/build_reply.json"
if ! "$call" /tarvic_build "{\"uuid\": \"$uuid\"}" \
    --ros-args -p "spot_config:=$out_dir/config/spot_config.yaml" \
    -p "map_dir:=$out_dir/map" >"$reply_file" 2>"$out_dir/node.log"; then
  echo "/tarvic_build failed:" >&2
  cat "$reply_file" >&2
  tail -n 30 "$out_dir/node.log" >&2
  exit 1
fi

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

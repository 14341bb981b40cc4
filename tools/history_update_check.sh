#!/usr/bin/env bash
# End to end on the sample toilet through tarvic_call: builds its meshes, folds two cleaning runs
# into its stain history (the second sees the first run's stains again), and checks the replies,
# the history file, the audit records, one scene and one page per body part (the scenes through
# the glTF validator, the pages in Chromium).
#   tools/history_update_check.sh BUILD_DIR WORK_DIR
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
work="$2"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
call="$build_dir/tools/tarvic_call"
uuid="sample_toilet"

rm -rf "$work" && mkdir -p "$work"
work="$(cd "$work" && pwd)"
"$build_dir/tools/tarvic_make_sample_map" "$work" --uuid "$uuid" --points 3000 >/dev/null
params=(--ros-args -p "spot_config:=$work/config/spot_config.yaml" -p "map_dir:=$work/map")

"$call" /tarvic_build "{\"uuid\": \"$uuid\"}" "${params[@]}" >"$work/build_reply.json" 2>"$work/node.log"

# One dirt per body part, a box of 2 cm around a point of its surface; the second run moves each
# a millimetre.
request() {  # request SHIFT
  node -e '
    const shift = Number(process.argv[1]);
    const dirt = (cls, c) => ({class_id: cls, bbox_2d: [100, 120, 140, 160], contour_b64: "",
      center_3d: [c[0] + shift, c[1], c[2]],
      bbox_3d_min: [c[0] + shift - 0.01, c[1] - 0.01, c[2] - 0.01],
      bbox_3d_max: [c[0] + shift + 0.01, c[1] + 0.01, c[2] + 0.01]});
    console.log(JSON.stringify({uuid: process.argv[2], filtered_dirt_list: {
      bodyinside: {"3": [dirt(3, [0.05, 0.0, -0.12])]},
      bodyupper: {"2": [dirt(2, [0.0, 0.2, 0.0])]},
      circleoutside: {"1": [dirt(1, [0.25, 0.0, -0.05])]}}}));' "$1" "$uuid"
}
request 0 >"$work/update1.json"
request 0.001 >"$work/update2.json"
"$call" /spot_stain_history_update "@$work/update1.json" "${params[@]}" >"$work/reply1.json" 2>>"$work/node.log"
"$call" /spot_stain_history_update "@$work/update2.json" "${params[@]}" >"$work/reply2.json" 2>>"$work/node.log"

node - "$work" "$uuid" <<'JS'
const fs = require('fs');
const path = require('path');
const [work, uuid] = process.argv.slice(2);
const read = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));
let failures = 0;
const check = (ok, what, detail) => {
  if (!ok) { failures += 1; console.error('FAIL: ' + what + (detail === undefined ? '' : ' ' + JSON.stringify(detail))); }
};
const parts = ['bodyinside', 'bodyupper', 'circleoutside'];
const stamps = [];
for (const n of [1, 2]) {
  const reply = read(path.join(work, 'reply' + n + '.json'));
  check(reply.success === true, 'reply ' + n + ' success', reply);
  check(reply.body_part_count === 3 && reply.input_instances === 3, 'reply ' + n + ' counts', reply);
  check(reply.history_file === path.join(work, 'map', 'stain_history', uuid + '.json'), 'history file', reply.history_file);
  for (const part of parts) {
    for (const [key, ext, dir] of [['history_update_glb', '.glb', 'history_viz'], ['history_update_html', '.html', 'history_viz']]) {
      const file = (reply[key] || {})[part];
      check(typeof file === 'string' && path.dirname(file) === path.join(work, dir) && file.endsWith(ext) &&
        fs.statSync(file).size > 0, 'reply ' + n + ' ' + key + ' for ' + part, file);
    }
  }
  const audit = reply.history_update_audit;
  check(path.dirname(audit) === path.join(work, 'history_audit'), 'audit directory', audit);
  const record = read(audit);
  stamps.push(record.timestamp);
  check(path.basename(audit) === 'history_update_' + record.timestamp + '.json', 'audit name carries the stamp');
  for (const part of parts) {
    check(path.basename(reply.history_update_glb[part]) === 'history_update_' + part + '_' + record.timestamp + '.glb',
      'scene name carries the same stamp');
  }
  const summary = record.match_summary;
  if (n === 1) {
    check(record.history_before === null, 'first audit: no history before');
    check(summary.new_record_count === 3 && summary.matched_existing_count === 0, 'first run makes three stains', summary);
  } else {
    check(typeof record.history_before === 'object' && record.history_before !== null, 'second audit: history before');
    check(summary.new_record_count === 0 && summary.matched_existing_count === 3, 'second run sees them again', summary);
  }
}
check(stamps[0] !== stamps[1], 'one stamp per update', stamps);
const history = read(path.join(work, 'map', 'stain_history', uuid + '.json'));
for (const part of parts) {
  const records = Object.values(history[part] || {}).flat();
  check(records.length === 1 && records[0].lifetime_match_count === 2, part + ' stain seen twice', records);
}
check(fs.readdirSync(path.join(work, 'history_audit')).length === 2, 'two audit records');
check(fs.readdirSync(path.join(work, 'history_viz')).length === 12, 'a scene and a page per body part and update');
process.exit(failures === 0 ? 0 : 1);
JS

node "$root/test/gltf_validator/validate_glb.js" "$work/history_viz" | tail -n 1
# The second update's pages in Chromium.
second_pages=()
while IFS= read -r page; do
  second_pages+=("$(basename "$page")")
done < <(node -e 'const r = require(process.argv[1]); for (const p of Object.values(r.history_update_html)) console.log(p);' \
  "$work/reply2.json")
node "$root/test/browser/check_pages.js" "$work/history_viz" "${second_pages[@]}" | tail -n 1
echo "history update end to end: ok"

#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the whole loop on the synthetic sample
# toilet (scripts/demo_run.sh): its meshes through "/tarvic_build", the sample dirt through
# "/tarvic_dirt", a camera frame with YOLO detections through "/tarvic_dirt_yolo", the dirt it
# found into the stain history until the stains that survive cleaning are confirmed, and the
# offline replay of a recorded cleaning task.
# Output goes to demo_out/ (or $TARVIC_DEMO_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"
exec "$root/scripts/demo_run.sh" "$build_dir" "${TARVIC_DEMO_DIR:-$root/demo_out}"

#!/usr/bin/env bash
# The main job: installs what is missing, builds, generates the synthetic sample toilet, builds
# all its meshes through "/tarvic_build" and shows the roster, the meshes and the scenes, then
# plans the sample dirt request through "/tarvic_dirt".
# Output goes to demo_out/ (or $TARVIC_DEMO_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"
exec "$root/scripts/demo_run.sh" "$build_dir" "${TARVIC_DEMO_DIR:-$root/demo_out}"

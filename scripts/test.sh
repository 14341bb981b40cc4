#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test through CTest; then the
# ROS 2 stage (scripts/ros_stage.sh: the same against a real ROS 2 Humble, and a DDS smoke test),
# which is skipped with its reason when no Humble can be had. TARVIC_ROS_STAGE=0 leaves it out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"
(cd "$build_dir" && ctest --output-on-failure --parallel "${TARVIC_JOBS:-$(nproc)}" --timeout 600)
if [ "${TARVIC_ROS_STAGE:-1}" != 0 ]; then
  "$root/scripts/ros_stage.sh"
fi

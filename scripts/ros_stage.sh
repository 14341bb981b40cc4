#!/usr/bin/env bash
# The ROS 2 stage of the test command: builds the package against a real ROS 2 Humble in a colcon
# workspace in a temporary folder, runs its tests there, then the DDS smoke test
# (scripts/ros_smoke.sh). Skipped, with the reason, when no Humble can be had.
#   TARVIC_ROS_WORKSPACE=DIR  keep the workspace in DIR (reused by the next run) instead of a temporary one
#   TARVIC_JOBS=N             parallel compile jobs and tests (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
humble=/opt/ros/humble
shared_install="$root/../shared/ros2/install.sh"
jobs="${TARVIC_JOBS:-$(nproc)}"

skip() {
  echo "== ROS 2 stage skipped: $*"
  exit 0
}

# ../shared/ros2 (beside the clone on CI and the development machines) installs a Humble core.
if [ -f "$shared_install" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "== Installing ROS 2 Humble ($shared_install)"
    bash "$shared_install"
  elif [ ! -f "$humble/setup.bash" ]; then
    skip "no $humble, and installing it with $shared_install needs root"
  fi
elif [ ! -f "$humble/setup.bash" ]; then
  skip "no ROS 2 Humble at $humble and no ../shared/ros2/install.sh beside the repository to install one"
fi

# rclpy, the ros2 CLI and the message generators run on Debian's python3, not on one a version
# manager put earlier on PATH.
export PATH="/usr/bin:$PATH"
unset PYTHONHOME
set +u
# shellcheck disable=SC1091
source "$humble/setup.bash"
set -u

if [ -n "${TARVIC_ROS_WORKSPACE:-}" ]; then
  workspace="$TARVIC_ROS_WORKSPACE"
  mkdir -p "$workspace"
else
  workspace="$(mktemp -d "${TMPDIR:-/tmp}/tarvic_ros.XXXXXX")"
  trap 'rm -rf "$workspace"' EXIT
fi
workspace="$(cd "$workspace" && pwd)"

# Our interface package only where the environment has no orvane_protocol (the maker's) already.
base_paths=("$root")
if ros2 pkg prefix orvane_protocol >/dev/null 2>&1; then
  echo "== Using the installed orvane_protocol at $(ros2 pkg prefix orvane_protocol)"
else
  base_paths+=("$root/ros/orvane_protocol")
fi

echo "== ROS 2 build in $workspace"
cd "$workspace"
export MAKEFLAGS="-j$jobs"
# Optimised like scripts/build.sh, without debug info, which keeps the compile and link short. The
# benchmarks are built (not run) here: the sanitizer build leaves them out.
colcon build --base-paths "${base_paths[@]}" --packages-up-to tarvic \
  --event-handlers console_cohesion+ console_stderr- \
  --cmake-args -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DTARVIC_BUILD_BENCHMARKS=ON -DPython3_EXECUTABLE=/usr/bin/python3 -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  > "$workspace/colcon_build.log" 2>&1 || { tail -n 200 "$workspace/colcon_build.log"; exit 1; }
grep -E '^(Finished|Summary)' "$workspace/colcon_build.log" || true

set +u
# shellcheck disable=SC1091
source "$workspace/install/setup.bash"
set -u

# Each test and the smoke test talk over loopback only, each in a ROS domain of its own
# (scripts/ros_domain_exec.sh, which the ROS build's tests run under).
echo "== ROS 2 tests"
(cd "$workspace/build/tarvic" && ctest --output-on-failure --parallel "$jobs" --timeout 600)

"$root/scripts/ros_domain_exec.sh" bash "$root/scripts/ros_smoke.sh" "$workspace/smoke"

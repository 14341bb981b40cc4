#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test through CTest; then the
# ROS 2 stage (scripts/ros_stage.sh: the same against a real ROS 2 Humble, and a DDS smoke test),
# which is skipped with its reason when no Humble can be had; then the sanitizer stage: the whole
# suite under AddressSanitizer + UBSan (scripts/sanitize.sh address) and a fuzz smoke run of every
# harness on top of its seeds (scripts/fuzz.sh, TARVIC_FUZZ_SECONDS per harness, default 20), both
# from one clang build directory. Ends with each stage's wall time.
#   TARVIC_ROS_STAGE=0       leaves the ROS 2 stage out
#   TARVIC_SANITIZE_STAGE=0  leaves the sanitizer and fuzz stages out
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"

stage_names=()
stage_seconds=()
stage_results=()
summary() {
  [ ${#stage_names[@]} -eq 0 ] && return
  echo "== Stage times (wall seconds)"
  for i in "${!stage_names[@]}"; do
    printf '   %-22s %6s  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
  done
}
trap summary EXIT

# stage NAME COMMAND...: runs the command, recording its wall time whether it passes or fails.
stage() {
  local name="$1" start=$SECONDS status=0
  shift
  "$@" || status=$?
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
  if [ "$status" -eq 0 ]; then stage_results+=(ok); else stage_results+=("failed ($status)"); fi
  return "$status"
}

stage deps "$root/scripts/install_deps.sh"
stage build "$root/scripts/build.sh"
stage tests ctest --test-dir "$build_dir" --output-on-failure --parallel "${TARVIC_JOBS:-$(nproc)}" --timeout 600
if [ "${TARVIC_ROS_STAGE:-1}" != 0 ]; then
  stage "ros 2" "$root/scripts/ros_stage.sh"
fi
if [ "${TARVIC_SANITIZE_STAGE:-1}" != 0 ]; then
  stage "asan+ubsan" "$root/scripts/sanitize.sh" address
  stage "fuzz smoke" "$root/scripts/fuzz.sh" "${TARVIC_FUZZ_SECONDS:-20}"
fi

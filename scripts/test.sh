#!/usr/bin/env bash
# The test command. Stages, each timed (the wall times are printed at the end):
#   deps        installs what is missing (scripts/install_deps.sh);
#   asan+ubsan  builds everything with clang under AddressSanitizer + UBSan in build-asan/ and runs
#               the whole suite there (scripts/sanitize.sh address): the rclcpp-compatible build's
#               test run;
#   fuzz smoke  every libFuzzer harness, built from the same objects, on top of its seeds for
#               TARVIC_FUZZ_SECONDS (default 20) each (scripts/fuzz.sh);
#   ros 2       the optimised gcc build against a real ROS 2 Humble with the benchmarks, its suite
#               and a DDS smoke test (scripts/ros_stage.sh; skipped with its reason when no Humble
#               can be had).
#   TARVIC_SANITIZE_STAGE=0  runs the suite in a plain optimised build (build/) instead of the
#                            sanitizer and fuzz stages
#   TARVIC_ROS_STAGE=0       leaves the ROS 2 stage out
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
if [ "${TARVIC_SANITIZE_STAGE:-1}" != 0 ]; then
  stage "asan+ubsan" "$root/scripts/sanitize.sh" address
  stage "fuzz smoke" "$root/scripts/fuzz.sh" "${TARVIC_FUZZ_SECONDS:-20}"
else
  stage build "$root/scripts/build.sh"
  stage tests ctest --test-dir "$build_dir" --output-on-failure --parallel "${TARVIC_JOBS:-$(nproc)}" --timeout 600
fi
if [ "${TARVIC_ROS_STAGE:-1}" != 0 ]; then
  stage "ros 2" "$root/scripts/ros_stage.sh"
fi

#!/usr/bin/env bash
# Builds and runs the tests under the compiler's sanitizers:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer (clang), the whole suite, in build-asan/:
#            the build directory scripts/fuzz.sh shares, so the harnesses are built there too
#   thread   ThreadSanitizer, the suites whose code runs threads, in build-tsan/
#
#   scripts/sanitize.sh [address|thread|all]      (default: all)
#
# Any report stops the test that made it (-fno-sanitize-recover=all, halt_on_error). Benchmarks are
# not built. TARVIC_JOBS sets the build and test parallelism; TARVIC_ASAN_BUILD_DIR and
# TARVIC_TSAN_BUILD_DIR the build directories.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TARVIC_JOBS:-$(nproc)}"
stage="${1:-all}"
# shellcheck source=sanitize/asan_build.sh
source "$root/scripts/sanitize/asan_build.sh"

# The suites that start threads: the executor and endpoints of the compat layer, its component
# loader, camera capture, the frame pair, the file locks and the stain-history store that takes
# them, the mesh cache and the replay worker.
THREAD_SUITES=(
  test_ros2_compat_endpoints test_ros2_compat_node_code test_ros2_compat_components
  test_tarvic_node_camera test_latest_image_frame
  test_file_lock_utils test_stain_history_manager
  test_mesh_cache test_stain_history_task_replay_service
)

# Runs a command and prints its wall time and the CPU time (user + system) of all it started.
timed() {
  local TIMEFORMAT="== $1: %0R s wall, %0U s user + %0S s system CPU"
  shift
  time "$@"
}

run_address() {
  timed "ASan+UBSan build" build_address
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
  timed "ASan+UBSan tests" ctest --test-dir "$asan_build_dir" --output-on-failure --parallel "$jobs" \
    --timeout 1200
}

build_address() {
  configure_asan_build
  cmake --build "$asan_build_dir" --parallel "$jobs"
}

run_thread() {
  local dir="${TARVIC_TSAN_BUILD_DIR:-$root/build-tsan}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIC_SANITIZER=thread \
    -DTARVIC_BUILD_BENCHMARKS=OFF -DTARVIC_FORCE_COMPAT=ON >/dev/null
  timed "TSan build" cmake --build "$dir" --parallel "$jobs" --target "${THREAD_SUITES[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitize/tsan.supp"
  local failed=()
  for suite in "${THREAD_SUITES[@]}"; do
    local program
    program="$(find "$dir/test" -maxdepth 1 -type f -name "$suite" -perm -u+x | head -n 1)"
    if [ -z "$program" ]; then
      continue  # a suite the ROS 2 build leaves out
    fi
    echo "== ThreadSanitizer: $suite"
    if ! (cd "$dir/test" && TARVIC_SOURCE_DIR="$root" TARVIC_BINARY_DIR="$dir" "$program" --gtest_brief=1); then
      failed+=("$suite")
    fi
  done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "ThreadSanitizer: failing suites: ${failed[*]}" >&2
    return 1
  fi
}

case "$stage" in
  address) run_address ;;
  thread) run_thread ;;
  all) run_address && run_thread ;;
  *) echo "usage: scripts/sanitize.sh [address|thread|all]" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Builds and runs the tests under the compiler's sanitizers, each in its own build directory:
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite (build-asan/)
#   thread   ThreadSanitizer, the suites whose code runs threads (build-tsan/)
#
#   scripts/sanitize.sh [address|thread|all]      (default: all)
#
# Any report stops the test that made it (-fno-sanitize-recover=all, halt_on_error). Benchmarks are
# not built. TARVIC_JOBS sets the build and test parallelism; TARVIC_SANITIZE_DIR the parent of the
# build directories (default: the source tree).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TARVIC_JOBS:-$(nproc)}"
build_parent="${TARVIC_SANITIZE_DIR:-$root}"
stage="${1:-all}"

# The suites that start threads: the executor and endpoints of the compat layer, camera capture,
# the frame pair, the file locks and the stain-history store that takes them.
THREAD_SUITES=(
  test_ros2_compat_endpoints test_ros2_compat_node_code test_ros2_compat_components
  test_tarvic_node_camera test_latest_image_frame
  test_file_lock_utils test_stain_history_manager
  test_mesh_cache
)

configure_and_build() {
  local dir="$1" flags="$2"
  shift 2
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIC_BUILD_BENCHMARKS=OFF -DTARVIC_FORCE_COMPAT=ON \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_TIMEOUT=120 \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null
  cmake --build "$dir" --parallel "$jobs" "$@"
}

run_address() {
  local dir="$build_parent/build-asan"
  # Eigen stops trusting malloc's alignment under AddressSanitizer; Debian's PCL, built without
  # it, does trust it, and vectors allocated in PCL and freed here would not match.
  configure_and_build "$dir" "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
-DEIGEN_MALLOC_ALREADY_ALIGNED=1"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
  # The install-package test links a plain consumer program against the sanitized library, which
  # the address sanitizer's runtime refuses to start under; it is run by the ordinary suite.
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs" --timeout 1200 -E '^tarvic_install_package$')
}

run_thread() {
  local dir="$build_parent/build-tsan"
  configure_and_build "$dir" "-fsanitize=thread -fno-omit-frame-pointer" --target "${THREAD_SUITES[@]}"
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

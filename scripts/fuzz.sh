#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UBSan) in build-asan/, the build
# directory scripts/sanitize.sh address shares (one set of library objects for both), and runs each
# on top of its seed corpus for SECONDS (default 20); 0 replays the seeds once, as a regression
# run. Optional harness names (e.g. mesh_load service_tarvic_build) restrict the run.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
#
# An input slower than 2 s (30 s for a whole "/tarvic_build", 180 s for a YOLO request), a crash, a leak, a sanitizer
# report or a harness check that fails is a finding: its input is written to
# build-asan/fuzz-findings/<harness>/ and the script fails.
# New inputs the fuzzer finds go to build-asan/fuzz-corpus/<harness>/, never into the checked-in
# seeds. TARVIC_JOBS sets the build parallelism; TARVIC_ASAN_BUILD_DIR the build directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
shift || true
jobs="${TARVIC_JOBS:-$(nproc)}"
# shellcheck source=sanitize/asan_build.sh
source "$root/scripts/sanitize/asan_build.sh"
configure_asan_build
build_dir="$(cd "$asan_build_dir" && pwd)"  # the service harnesses change their working directory
cmake --build "$build_dir" --parallel "$jobs" --target fuzzers

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do
    harnesses+=("$(basename "$dir")")
  done
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The harnesses' scratch directories: in memory where possible, so that the saves' fsyncs of a
# loaded disk do not pass for hangs; a crashed run's leftovers are removed by the next run. Named
# after the build directory, so that runs from two checkouts do not remove each other's.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR="/dev/shm/tarvic-fuzz-$(id -u)-$(printf '%s' "$build_dir" | cksum | cut -d' ' -f1)"
else
  export TMPDIR="$build_dir/fuzz-tmp"
fi
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# Runs one harness; its lines of output go to "$build_dir/fuzz-findings/<name>.summary" and a finding
# makes it return 1.
run_harness() {
  local name="$1"
  local program="$build_dir/fuzz/fuzz_$name"
  local seeds="$root/fuzz/corpus/$name"
  local findings="$build_dir/fuzz-findings/$name"
  local corpus="$build_dir/fuzz-corpus/$name"
  local budget dirs
  [ -x "$program" ] || { echo "no harness program $program"; return 1; }
  [ -d "$seeds" ] || { echo "no seed corpus $seeds"; return 1; }
  mkdir -p "$findings" "$corpus"
  if [ "$seconds" -eq 0 ]; then
    budget=(-runs=0)
    dirs=("$seeds")
  else
    budget=(-max_total_time="$seconds")
    dirs=("$corpus" "$seeds")
  fi
  # Each accepted "/tarvic_build" request builds the whole sample toilet, which under the
  # sanitizers takes seconds on a loaded machine, and a YOLO request (live or replayed) may project
  # up to kMaxYoloDirtPixels mask pixels, four whole 2048 x 1536 frames: some 9 s in an optimised
  # build, a minute under the sanitizers on a loaded machine. Those harnesses get longer hang limits.
  local hang_limit=2
  case "$name" in
    service_tarvic_build) hang_limit=30 ;;
    service_tarvic_dirt_yolo | service_stain_history_offline_replay_task) hang_limit=180 ;;
  esac
  echo "== fuzz_$name (${seconds}s)"
  local start status=0
  start=$(date +%s)
  if ! "$program" "${budget[@]}" -timeout="$hang_limit" -rss_limit_mb=2048 -max_len=65536 \
      -dict="$root/fuzz/tarvic.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
      "${dirs[@]}" >"$build_dir/fuzz-findings/$name.log" 2>&1; then
    status=1
    echo "   FINDING: see $build_dir/fuzz-findings/$name.log and $findings/"
    grep -m 3 -E "ERROR|FUZZ FINDING|runtime error|SUMMARY" "$build_dir/fuzz-findings/$name.log" | sed 's/^/   /' || true
  fi
  grep -E "stat::number_of_executed_units" "$build_dir/fuzz-findings/$name.log" | sed 's/^/   /' || true
  echo "   $(( $(date +%s) - start ))s"
  return "$status"
}

# The harnesses run side by side, as many at once as there are jobs: each is one process on one
# core, so the stage takes its time on a 2-core machine in half the wall time, each harness
# fuzzing as long as it would alone.
mkdir -p "$build_dir/fuzz-findings"
running=0
for name in "${harnesses[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_harness "$name" >"$build_dir/fuzz-findings/$name.summary" 2>&1 &
  running=$((running + 1))
done
wait || true

failed=()
for name in "${harnesses[@]}"; do
  cat "$build_dir/fuzz-findings/$name.summary"
  grep -q -E "FINDING|^no (harness program|seed corpus)" "$build_dir/fuzz-findings/$name.summary" && failed+=("$name")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in ${#harnesses[@]} harnesses"

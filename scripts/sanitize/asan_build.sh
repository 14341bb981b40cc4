# Sourced by scripts/sanitize.sh and scripts/fuzz.sh (with $root set): the one clang build directory
# of AddressSanitizer + UBSan, shared by the test suite and the libFuzzer harnesses, so that the
# library is compiled once for both. TARVIC_ASAN_BUILD_DIR (or the older TARVIC_FUZZ_BUILD_DIR)
# overrides its place (default build-asan/).
asan_build_dir="${TARVIC_ASAN_BUILD_DIR:-${TARVIC_FUZZ_BUILD_DIR:-$root/build-asan}}"

configure_asan_build() {
  if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: run scripts/install_deps.sh (it installs clang and its sanitizer runtimes)" >&2
    return 1
  fi
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  # -O1 and line tables only: all a sanitizer report or a fuzz finding needs for its stack, at a
  # fraction of an optimised build's compile time with full debug information.
  CC=clang CXX=clang++ cmake -S "$root" -B "$asan_build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
    -DTARVIC_SANITIZER=address -DTARVIC_BUILD_FUZZERS=ON -DTARVIC_BUILD_TESTS=ON \
    -DTARVIC_BUILD_BENCHMARKS=OFF -DTARVIC_FORCE_COMPAT=ON >/dev/null
}

#!/usr/bin/env bash
# Configures and builds the package into build/ (or $TARVIC_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"
jobs="${TARVIC_JOBS:-$(nproc)}"
# ccache keys on paths relative to the checkout, so another clone of the same sources hits the
# cache (CI builds a fresh clone each time; there the build directory is not hashed either).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ "${CI:-}" = true ]; then
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
# Optimised without debug information, which takes a third of the compile time; pass
# -DCMAKE_BUILD_TYPE=RelWithDebInfo (or Debug) for a debugging build.
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "$@"
cmake --build "$build_dir" --parallel "$jobs"

#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh"
build_dir="${TARVIC_BUILD_DIR:-$root/build}"
cd "$build_dir"
ctest --output-on-failure --parallel "${TARVIC_JOBS:-$(nproc)}" --timeout 600

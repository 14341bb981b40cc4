#!/usr/bin/env bash
# The main job on sample data. The services that make up the job are not built yet: until then
# this builds the package and says what runs today.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh"
echo "tarvic: the mapping and planning services are not built yet, so there is no demo to run."
echo "What exists today (the ROS layer, the service type, the reply convention) is exercised by:"
echo "  scripts/test.sh"

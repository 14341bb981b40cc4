#!/usr/bin/env bash
# Installs the Khronos glTF validator (npm package gltf-validator, version pinned by the lock file)
# under test/gltf_validator/, where the scene tests run it through node.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/test/gltf_validator"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install the Debian packages nodejs and npm (scripts/install_deps.sh)" >&2
  exit 1
fi

# Reinstall only when the installed copy is missing or older than the lock file.
marker="$dir/node_modules/.package-lock.json"
if [ -f "$dir/node_modules/gltf-validator/package.json" ] && [ -f "$marker" ] &&
   [ ! "$dir/package-lock.json" -nt "$marker" ]; then
  exit 0
fi

echo "Installing gltf-validator into $dir/node_modules"
# npm ci installs exactly what the lock file names and checks every package's integrity hash.
(cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)

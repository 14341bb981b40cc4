#!/usr/bin/env bash
# Installs the npm tools of the tests, each pinned by the lock file in its own test folder:
# the Khronos glTF validator (test/gltf_validator/, run through node by the scene tests) and
# playwright-core (test/browser/, which drives Debian's Chromium for the page tests; no browser
# is downloaded: the tests launch /usr/bin/chromium from the Debian package chromium).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install the Debian packages nodejs and npm (scripts/install_deps.sh)" >&2
  exit 1
fi

install_pinned() {
  local dir="$root/$1" package="$2"
  # Reinstall only when the installed copy is missing or older than the lock file.
  local marker="$dir/node_modules/.package-lock.json"
  if [ -f "$dir/node_modules/$package/package.json" ] && [ -f "$marker" ] &&
     [ ! "$dir/package-lock.json" -nt "$marker" ]; then
    return 0
  fi
  echo "Installing $package into $dir/node_modules"
  # npm ci installs exactly what the lock file names and checks every package's integrity hash;
  # --ignore-scripts keeps any install script (and so any browser download) from running.
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
}

install_pinned test/gltf_validator gltf-validator
install_pinned test/browser playwright-core

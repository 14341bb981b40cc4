#!/usr/bin/env bash
# Installs playwright-core (npm, version pinned by the lock file) under test/browser/, where the
# page tests drive Debian's Chromium with it. No browser is downloaded: the tests launch
# /usr/bin/chromium from the Debian package chromium (scripts/install_deps.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/test/browser"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install the Debian packages nodejs and npm (scripts/install_deps.sh)" >&2
  exit 1
fi

# Reinstall only when the installed copy is missing or older than the lock file.
marker="$dir/node_modules/.package-lock.json"
if [ -f "$dir/node_modules/playwright-core/package.json" ] && [ -f "$marker" ] &&
   [ ! "$dir/package-lock.json" -nt "$marker" ]; then
  exit 0
fi

echo "Installing playwright-core into $dir/node_modules"
# npm ci installs exactly what the lock file names and checks every package's integrity hash;
# --ignore-scripts keeps any install script (and so any browser download) from running.
(cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)

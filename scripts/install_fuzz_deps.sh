#!/usr/bin/env bash
# Installs what scripts/fuzz.sh needs beyond scripts/install_deps.sh: Debian's clang and its
# sanitizer and libFuzzer runtimes (only the missing ones). As root it runs apt-get itself;
# otherwise it prints the one command to run.
set -euo pipefail

PACKAGES=(clang libclang-rt-14-dev)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

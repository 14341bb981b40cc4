#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (only the missing ones).
# As root it runs apt-get itself; otherwise it prints the one command to run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake pkg-config ccache git lld
  # The demo and the ROS 2 smoke test check the replies with Debian's own python3.
  python3
  libpcl-dev libopencv-dev libassimp-dev nlohmann-json3-dev libeigen3-dev libyaml-cpp-dev
  librcutils-dev librcpputils-dev libclass-loader-dev ament-cmake
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # The image-header tests compare the JPEG scan count with libjpeg's own (OpenCV pulls it in too);
  # depth PNGs are decoded with libpng itself.
  libjpeg-dev libpng-dev
  nodejs npm chromium
  # The sanitizer stage and scripts/fuzz.sh: Debian's clang with its sanitizer and libFuzzer runtimes.
  clang libclang-rt-14-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node.js may come from another Debian-compatible source with npm bundled.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for pkg in "${missing[@]}"; do
    [[ "$pkg" == nodejs || "$pkg" == npm ]] || filtered+=("$pkg")
  done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  "$root/scripts/install_node_tools.sh"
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
"$root/scripts/install_node_tools.sh"

#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need
# that are not on this machine yet. Safe to run again: it installs nothing
# when everything is present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libdeflate-dev libisal-dev isal gzip pigz python3
  gztool strace tabix  # tabix brings bgzip
  clang libclang-rt-dev
  qt6-base-dev xvfb xauth
  libpython3.11-testsuite unzip libpng-dev libxml2-utils man-db binutils
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a consumer with
# find_package(zq) and another with pkg-config, and runs both.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
here="$(cd "$(dirname "$0")" && pwd)"
cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
cmake -S "$here" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" > /dev/null
cmake --build "$scratch/consumer"
"$scratch/consumer/consumer"
libdir=$(find "$scratch/prefix" -name zq.pc -printf '%h\n' | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs zq)
c++ "$here/consumer.cpp" $flags -o "$scratch/pc-consumer"
"$scratch/pc-consumer"

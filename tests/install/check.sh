#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a consumer with
# find_package(zq) and another with pkg-config, and runs both.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
here="$(cd "$(dirname "$0")" && pwd)"
cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
# Internal headers stay behind, and every installed header compiles on its
# own, so none of them leans on one that was left behind.
incdir=$(find "$scratch/prefix" -type d -path '*/include/zq' | head -n 1)
if find "$incdir" -name '*Impl.h' | grep -q .; then
  echo "internal header installed" >&2
  exit 1
fi
for h in "$incdir"/*.h; do
  echo "#include \"$(basename "$h")\"" | c++ -std=c++20 -fsyntax-only -I"$incdir" -x c++ -
done
cmake -S "$here" -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$scratch/prefix" > /dev/null
cmake --build "$scratch/consumer"
"$scratch/consumer/consumer"
libdir=$(find "$scratch/prefix" -name zq.pc -printf '%h\n' | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs zq)
c++ "$here/consumer.cpp" $flags -o "$scratch/pc-consumer"
"$scratch/pc-consumer"

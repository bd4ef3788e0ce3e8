#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
# Tests labelled "long" (more than 4 GiB streamed) run too; set
# ZQ_SKIP_LONG=1 to leave them out.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_SAMPLE=ON
cmake --build build -j "$jobs"
ctest_args=(--test-dir build --output-on-failure -j "$jobs")
if [ "${ZQ_SKIP_LONG:-0}" = "1" ]; then
  ctest_args+=(-LE long)
fi
ctest "${ctest_args[@]}"

#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them against zlib, libdeflate and
# ISA-L in the same process.
# Usage: bench/run.sh [deflate|inflate|checksum|all] [extra Google Benchmark
# flags...]   e.g. bench/run.sh inflate --benchmark_filter=bible
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
which="${1:-all}"
[ $# -gt 0 ] && shift
"$here/scripts/install-deps.sh" >&2
cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON \
  -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_TOOLS=OFF > /dev/null
targets=()
case "$which" in
  deflate) targets=(bench_deflate) ;;
  inflate) targets=(bench_inflate) ;;
  checksum) targets=(bench_checksum) ;;
  all) targets=(bench_deflate bench_inflate bench_checksum) ;;
  *) echo "usage: $0 [deflate|inflate|checksum|all] [benchmark flags]" >&2; exit 2 ;;
esac
cmake --build "$here/build-bench" -j "$(nproc)" --target "${targets[@]}" >&2
for t in "${targets[@]}"; do
  "$here/build-bench/bench/$t" --benchmark_counters_tabular=true "$@"
done

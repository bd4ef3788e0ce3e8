#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address and undefined-behaviour
# sanitizers) and runs it for SECONDS, starting from seeds made by
# make_seeds.py. Any finding makes the script fail.
#   fuzz/run.sh TARGET SECONDS      TARGET: inflate, gzip, roundtrip or index
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
target="${1:?usage: fuzz/run.sh TARGET SECONDS}"
seconds="${2:-60}"
src="$here/fuzz_$target.cpp"
[ -f "$src" ] || { echo "no fuzz target '$target'" >&2; exit 2; }
out="$top/build-fuzz"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -I"$top/library")
bin="$out/fuzz_$target"
# Rebuild when any source is newer than the binary.
if [ ! -x "$bin" ] || [ -n "$(find "$top/library" "$src" -newer "$bin" -name '*.[ch]*' | head -n 1)" ]; then
  clang++ "${flags[@]}" "$src" "$top"/library/*.cpp -lz -o "$bin"
fi
corpus="$out/corpus-$target"
if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus" 2>/dev/null)" ]; then
  mkdir -p "$corpus"
  python3 "$here/make_seeds.py" "$target" "$corpus"
fi
mkdir -p "$out/findings-$target"
"$bin" -max_total_time="$seconds" -max_len=200000 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings-$target/" -print_final_stats=1 "$corpus"

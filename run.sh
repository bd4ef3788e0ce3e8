#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
#   ./run.sh            demo: compress a corpus file with zqgzip, uncompress
#                       it, check it, print sizes, ratio and speed
#   ./run.sh gui        the sample window (Qt 6)
#   ./run.sh ARGS...    zqgzip with ARGS (for example: ./run.sh -k -9 big.log)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/scripts/install-deps.sh" >&2
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_SAMPLE=ON > /dev/null
cmake --build "$here/build" -j "$(nproc)" >&2
tool="$here/build/tools/zqgzip"

if [ "${1:-}" = "gui" ]; then
  shift
  exec "$here/build/sample/zqsample" "$@"
fi
if [ $# -gt 0 ]; then
  exec "$tool" "$@"
fi

# The demo.
src="$here/../shared/corpus/bible.txt"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -f "$src" ]; then
  cp "$src" "$work/sample.txt"
else
  # No corpus beside the checkout: make a text of our own.
  python3 -c "
import random
random.seed(1)
words = 'the quick brown fox jumps over a lazy dog while streams of bytes flow through deflate'.split()
print('\n'.join(' '.join(random.choice(words) for _ in range(12)) for _ in range(200000)))" > "$work/sample.txt"
fi
cp "$work/sample.txt" "$work/original.txt"
size=$(stat -c %s "$work/sample.txt")
now() { date +%s.%N; }
t0=$(now); "$tool" -k "$work/sample.txt"; t1=$(now)
csize=$(stat -c %s "$work/sample.txt.gz")
rm "$work/sample.txt"
t2=$(now); "$tool" -d "$work/sample.txt.gz"; t3=$(now)
cmp -s "$work/sample.txt" "$work/original.txt" && check="identical" || check="DIFFERENT"
python3 - "$size" "$csize" "$t0" "$t1" "$t2" "$t3" "$check" <<'PY'
import sys
size, csize = int(sys.argv[1]), int(sys.argv[2])
t0, t1, t2, t3 = map(float, sys.argv[3:7])
check = sys.argv[7]
mb = size / 1e6
print(f"zqgzip demo on {mb:.1f} MB of text")
print(f"  original     {size:>12,} bytes")
print(f"  compressed   {csize:>12,} bytes  ({100.0 * csize / size:.1f}% of the original, saved {100 - 100.0 * csize / size:.1f}%)")
print(f"  compress     {t1 - t0:8.2f} s  ({mb / max(t1 - t0, 1e-9):.1f} MB/s)")
print(f"  uncompress   {t3 - t2:8.2f} s  ({mb / max(t3 - t2, 1e-9):.1f} MB/s)")
print(f"  round trip   {check}")
PY
[ "$check" = "identical" ]

#!/usr/bin/env bash
# Speed of programs that use zlib, with our libz.so.1 against the system's,
# in the same run: CPython's zlib.decompress, gzip.decompress, zlib.compress
# (level 6) and zlib.crc32 over the corpus, and `pigz -d` on a gzip file of
# it. Figures are CPU time (user + system), the median of several runs, so
# that other work on the machine disturbs them less than wall time would;
# the load average is printed with them.
#
#   bench/zlib-clients-speed.sh LIBDIR [CORPUS_DIR]
#
# LIBDIR holds our libz.so.1; CORPUS_DIR (default ../shared/corpus beside the
# checkout) holds the files, which are used concatenated in name order.
# ZQ_SPEED_RUNS sets the runs per figure (default 5), ZQ_SPEED_ROUNDS the
# rounds of taking turns (default 3); the speedup printed is the median of
# the rounds' ratios, each round's after it.
set -euo pipefail
if [ $# -lt 1 ] || [ ! -e "$1/libz.so.1" ]; then
  echo "usage: $0 LIBDIR [CORPUS_DIR]   (LIBDIR must hold libz.so.1)" >&2
  exit 2
fi
LIBDIR=$(cd "$1" && pwd)
CORPUS=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/corpus}
RUNS=${ZQ_SPEED_RUNS:-5}
PYTHON=/usr/bin/python3.11
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zlib-speed.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The corpus as one file, and as gzip and zlib data made by the system's
# zlib at level 6 (the same inputs for both libraries).
"$PYTHON" - "$CORPUS" "$WORK" <<'EOF'
import gzip, os, sys, zlib
corpus, work = sys.argv[1], sys.argv[2]
names = sorted(n for n in os.listdir(corpus) if not n.endswith(".md"))
data = b"".join(open(os.path.join(corpus, n), "rb").read() for n in names)
open(os.path.join(work, "corpus"), "wb").write(data)
open(os.path.join(work, "corpus.zz"), "wb").write(zlib.compress(data, 6))
open(os.path.join(work, "corpus.gz"), "wb").write(gzip.compress(data, 6, mtime=0))
open(os.path.join(work, "corpus.crc"), "w").write(str(zlib.crc32(data)))
EOF

# One Python process per figure and library, printing "figure seconds":
# the median CPU seconds of RUNS calls, after checking the call's result.
measure_python() {  # FIGURE RUNNER...
  local figure=$1; shift
  "$@" "$PYTHON" - "$WORK" "$RUNS" "$figure" <<'EOF' || echo "$figure failed"
import gzip, statistics, sys, time, zlib
work, runs, figure = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = open(work + "/corpus", "rb").read()
zz = open(work + "/corpus.zz", "rb").read()
gz = open(work + "/corpus.gz", "rb").read()
calls = {
    "zlib.decompress": (lambda: zlib.decompress(zz), lambda r: r == data),
    "gzip.decompress": (lambda: gzip.decompress(gz), lambda r: r == data),
    "zlib.compress-6": (lambda: zlib.compress(data, 6), lambda r: zlib.decompress(r) == data),
    "zlib.crc32": (lambda: zlib.crc32(data), lambda r: r == int(open(work + "/corpus.crc").read())),
}
call, check = calls[figure]
result = call()
if not check(result):
    sys.exit(figure + ": wrong result")
times = []
for _ in range(runs):
    t = time.process_time()
    call()
    times.append(time.process_time() - t)
print(figure, statistics.median(times))
if figure == "zlib.compress-6":
    print("size.compress-6", len(result))
EOF
}

# Median user + system seconds of RUNS runs of `pigz -d` to /dev/null.
measure_pigz() {
  "$@" "$PYTHON" - "$WORK" "$RUNS" <<'EOF' || echo "pigz-d failed"
import os, resource, statistics, subprocess, sys
work, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(work + "/corpus.gz", "rb") as src, open(os.devnull, "wb") as dst:
        subprocess.run(["pigz", "-d"], stdin=src, stdout=dst, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
print("pigz-d", statistics.median(times))
EOF
}

ours() { LD_LIBRARY_PATH="$LIBDIR" "$@"; }
# Checks that the run with our library really loads it.
lib=$(ours env LD_DEBUG=libs "$PYTHON" -c 'import zlib' 2>&1 >/dev/null |
  sed -n 's/.*calling init: \(.*libz\.so\.1[^ ]*\).*/\1/p' | head -n 1)
if [ "$(readlink -f "$lib")" != "$(readlink -f "$LIBDIR/libz.so.1")" ]; then
  echo "our library is not the one loaded ($lib)" >&2
  exit 1
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The libraries take turns, figure by figure, for ROUNDS rounds, so that a
# change in load hits both alike; each round gives a ratio per figure, and
# the figures printed are the medians over the rounds.
ROUNDS=${ZQ_SPEED_ROUNDS:-3}
for round in $(seq "$ROUNDS"); do
  for figure in zlib.decompress gzip.decompress zlib.compress-6 zlib.crc32; do
    measure_python "$figure" env | sed "s/^/$round /" >> "$WORK/system.txt"
    measure_python "$figure" ours | sed "s/^/$round /" >> "$WORK/ours.txt"
  done
  measure_pigz env | sed "s/^/$round /" >> "$WORK/system.txt"
  measure_pigz ours | sed "s/^/$round /" >> "$WORK/ours.txt"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

bytes=$(stat -c %s "$WORK/corpus")
files=$(find "$CORPUS" -maxdepth 1 -type f ! -name '*.md' | wc -l)
echo "corpus: $bytes bytes ($files files), $RUNS runs per figure and $ROUNDS rounds, CPU-time medians"
echo "load average before: $load_before, after: $load_after ($(nproc) cores)"
"$PYTHON" - "$WORK" "$bytes" <<'EOF2'
import statistics, sys
work, size = sys.argv[1], int(sys.argv[2])
def load(name):
    d = {}
    for line in open(f"{work}/{name}.txt"):
        parts = line.split()
        if len(parts) == 3:
            d.setdefault(parts[1], {})[parts[0]] = parts[2]
        elif len(parts) >= 2:  # "round figure failed"
            d.setdefault(parts[1], {})[parts[0]] = "failed"
    return d
system, ours = load("system"), load("ours")
print(f"{'figure':<18} {'system s':>12} {'ours s':>12} {'speedup':>8} MB/s (system -> ours), speedup per round")
for name in sorted(set(system) | set(ours)):
    s, o = system.get(name, {}), ours.get(name, {})
    rounds = sorted(set(s) & set(o))
    if any(s[r] == "failed" or o[r] == "failed" for r in rounds) or not rounds:
        print(f"{name:<18} failed")
        continue
    if name.startswith("size."):
        print(f"{name:<18} {s[rounds[0]]:>12} {o[rounds[0]]:>12} {'bytes':>8}")
        continue
    ratios = [float(s[r]) / float(o[r]) for r in rounds]
    ms, mo = statistics.median(float(s[r]) for r in rounds), statistics.median(float(o[r]) for r in rounds)
    print(f"{name:<18} {ms:12.3f} {mo:12.3f} {statistics.median(ratios):7.2f}x "
          f"{size / ms / 1e6:.0f} -> {size / mo / 1e6:.0f}, " + " ".join(f"{x:.2f}" for x in ratios))
EOF2

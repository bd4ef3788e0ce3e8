#!/usr/bin/env bash
# Runs programs that use zlib, written by others, against our libz.so.1 and
# against the system's, and prints one line per program: its name, PASS or
# FAIL, and what was counted. A program passes when it passes with our
# library as it does with the system's and writes nothing to standard error
# that it does not write with the system's (in particular no "no version
# information available"). Before anything runs, the dynamic loader is asked
# which libz.so.1 each program starts with, so a run that silently fell back
# to the system's library fails.
#
#   scripts/zlib-clients.sh LIBDIR     LIBDIR holds our libz.so.1
#
# The programs: CPython's own test modules for zlib and its users (Debian's
# libpython3.11-testsuite, run by Debian's /usr/bin/python3.11), pigz (its
# compressed output checked by gzip and unzip, which carry their own
# inflaters), libpng's pngtest, built from libpng-dev's example source,
# libxml2's xmllint, and two users of the gz* calls: dpkg-deb (building and
# reading packages) and man-db's lexgrog (reading compressed manual pages).
# ZQ_CLIENTS may name a few of them (python pigz pngtest xmllint dpkg
# lexgrog). Exit
# status 0 when every program passed.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -e "$1/libz.so.1" ]; then
  echo "usage: $0 LIBDIR   (LIBDIR must hold libz.so.1)" >&2
  exit 2
fi
LIBDIR=$(cd "$1" && pwd)
OURS=$(readlink -f "$LIBDIR/libz.so.1")
PYTHON=/usr/bin/python3.11
PNG_EXAMPLES=/usr/share/doc/libpng-dev/examples
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zlib-clients.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failed=0

# Runs a command with our library first on the loader's path.
ours() { LD_LIBRARY_PATH="$LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$@"; }

# Prints the file the loader maps for libz.so.1 when it starts the command
# with our library on its path.
loaded_libz() {
  ours env LD_DEBUG=libs "$@" 2>&1 >/dev/null |
    sed -n 's/.*calling init: \(.*libz\.so\.1[^ ]*\).*/\1/p' | head -n 1
}

# Fails the program NAME unless the command loads our library.
check_loaded() {
  local name=$1; shift
  local lib
  lib=$(loaded_libz "$@")
  if [ -z "$lib" ] || [ "$(readlink -f "$lib")" != "$OURS" ]; then
    echo "$name: loads ${lib:-no libz.so.1} instead of $OURS" >&2
    return 1
  fi
}

# Lines of NEW that are not in BASE (standard error with our library against
# the system's), with the run's temporary paths made alike.
new_stderr() {
  local base=$1 new=$2
  grep -vxF -f <(sed "s#$WORK/[a-z]*#WORK#g" "$base") <(sed "s#$WORK/[a-z]*#WORK#g" "$new") || true
}

report() {  # NAME PASS|FAIL DETAILS
  printf '%-10s %s  %s\n' "$1" "$2" "$3"
  [ "$2" = PASS ] || failed=1
}

# --- CPython's test modules --------------------------------------------------
run_python() {
  local tests=(test_zlib test_gzip test_zipfile test_tarfile test_shutil test_zipimport test_zipapp test_binascii)
  if [ ! -x "$PYTHON" ] || [ ! -d /usr/lib/python3.11/test ]; then
    report cpython FAIL "needs $PYTHON and libpython3.11-testsuite"
    return
  fi
  if ! check_loaded cpython "$PYTHON" -c 'import zlib'; then
    report cpython FAIL "our library not loaded"
    return
  fi
  local dir=$WORK/python counts=() status=() k
  mkdir -p "$dir"
  for k in system ours; do
    local run=()
    [ "$k" = ours ] && run=(ours)
    (cd "$dir" && "${run[@]}" "$PYTHON" -m test --junit-xml "$dir/$k.xml" "${tests[@]}" \
       > "$dir/$k.out" 2> "$dir/$k.err")
    status+=($?)
    counts+=("$("$PYTHON" - "$dir/$k.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
try:
    root = ET.parse(sys.argv[1]).getroot()
except Exception:
    print("no results"); sys.exit()
cases = root.iter("testcase")
run = failed = skipped = 0
for case in cases:
    run += 1
    if case.find("failure") is not None or case.find("error") is not None:
        failed += 1
    elif case.find("skipped") is not None:
        skipped += 1
print(f"{run} tests, {failed} failed, {skipped} skipped")
EOF
)")
  done
  local extra
  extra=$(new_stderr "$dir/system.err" "$dir/ours.err")
  if [ "${status[1]}" -eq 0 ] && [ "${counts[1]}" = "${counts[0]}" ] && [ -z "$extra" ]; then
    report cpython PASS "${counts[1]} (system zlib: ${counts[0]})"
  else
    report cpython FAIL "${counts[1]}, status ${status[1]} (system zlib: ${counts[0]}, status ${status[0]})"
    grep -E '^(FAIL|ERROR):|Tests result' "$dir/ours.out" | head -n 40 >&2
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

# --- pigz ---------------------------------------------------------------------
# Inputs that exercise the matcher and the block splitter: text, incompressible
# bytes, long runs, and the two edge sizes.
make_inputs() {
  local dir=$1
  "$PYTHON" - "$dir" <<'EOF'
import os, random, sys
d = sys.argv[1]
rnd = random.Random(30)
words = [("".join(rnd.choice("etaoinshrdlu") for _ in range(rnd.randint(1, 9)))).encode()
         for _ in range(3000)]
text = b" ".join(rnd.choice(words) for _ in range(600000))
noise = bytes(rnd.getrandbits(8) for _ in range(300000))
runs = b"".join(bytes([rnd.getrandbits(8)]) * rnd.randint(1, 3000) for _ in range(1000))
open(os.path.join(d, "mixed"), "wb").write(text[:1500000] + noise + runs + text[1500000:])
open(os.path.join(d, "empty"), "wb").close()
open(os.path.join(d, "one"), "wb").write(b"x")
EOF
}

run_pigz() {
  local dir=$WORK/pigz checks=0 passed=0 f opts sys_err=$WORK/pigz/system.err err=$WORK/pigz/ours.err
  mkdir -p "$dir"
  if ! command -v pigz > /dev/null || ! command -v unzip > /dev/null; then
    report pigz FAIL "needs pigz and unzip"
    return
  fi
  if ! check_loaded pigz pigz -V; then
    report pigz FAIL "our library not loaded"
    return
  fi
  make_inputs "$dir"
  : > "$err"; : > "$sys_err"
  # check DESCRIPTION COMMAND...: one counted check.
  check() {
    local what=$1; shift
    checks=$((checks + 1))
    if "$@"; then passed=$((passed + 1)); else echo "pigz: failed: $what" >&2; fi
  }
  for f in mixed empty one; do
    local in=$dir/$f
    for opts in "-1" "-6" "-9" "-p 1" "-i" "-b 32"; do
      local out=$dir/$f.gz
      # shellcheck disable=SC2086
      pigz -c $opts "$in" > "$dir/$f.sys.gz" 2>> "$sys_err"
      # shellcheck disable=SC2086
      check "$f $opts compress" ours pigz -c $opts "$in" > "$out" 2>> "$err"
      check "$f $opts gzip -t" gzip -t "$out"
      check "$f $opts gzip -d" cmp -s "$in" <(gzip -dc "$out")
      check "$f $opts pigz -d" cmp -s "$in" <(ours pigz -dc "$out" 2>> "$err")
      check "$f $opts pigz -t" ours pigz -t "$out" 2>> "$err"
    done
    # zlib format: checked by the system's Python (its own zlib) and by pigz.
    check "$f -z compress" ours pigz -z -c "$in" > "$dir/$f.zz" 2>> "$err"
    check "$f -z system inflate" "$PYTHON" -c \
      'import sys, zlib; sys.exit(zlib.decompress(open(sys.argv[1], "rb").read()) != open(sys.argv[2], "rb").read())' \
      "$dir/$f.zz" "$in"
    check "$f -z pigz -d" cmp -s "$in" <(ours pigz -dc "$dir/$f.zz" 2>> "$err")
    # zip format: checked by unzip.
    (cd "$dir" && ours pigz -K -c "$f" > "$dir/$f.zip" 2>> "$err")
    check "$f -K compress" test -s "$dir/$f.zip"
    check "$f -K unzip -t" unzip -tq "$dir/$f.zip" > /dev/null
    check "$f -K unzip -p" cmp -s "$in" <(unzip -p "$dir/$f.zip")
    check "$f -K pigz -d" cmp -s "$in" <(ours pigz -dc "$dir/$f.zip" 2>> "$err")
    # Made by gzip, read by pigz through our inflater.
    gzip -9 -c "$in" > "$dir/$f.gzip.gz"
    check "$f gzip -9 -> pigz -d" cmp -s "$in" <(ours pigz -dc "$dir/$f.gzip.gz" 2>> "$err")
  done
  # Damaged data must be refused, not crash.
  head -c 5000 "$dir/mixed.gzip.gz" > "$dir/cut.gz"
  check "cut member refused" test "$(ours pigz -dc "$dir/cut.gz" 2> /dev/null > /dev/null; echo $?)" = 1
  local extra
  extra=$(new_stderr "$sys_err" "$err")
  if [ "$passed" -eq "$checks" ] && [ -z "$extra" ]; then
    report pigz PASS "$passed of $checks checks"
  else
    report pigz FAIL "$passed of $checks checks"
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

# --- libpng's pngtest ------------------------------------------------------------
run_pngtest() {
  local dir=$WORK/png
  mkdir -p "$dir"
  if [ ! -f "$PNG_EXAMPLES/pngtest.c" ] || ! pkg-config --exists libpng; then
    report pngtest FAIL "needs libpng-dev (its examples) and pkg-config"
    return
  fi
  # shellcheck disable=SC2046
  if ! cc -O1 -w -o "$dir/pngtest" "$PNG_EXAMPLES/pngtest.c" $(pkg-config --cflags --libs libpng) -lz \
       2> "$dir/build.err"; then
    report pngtest FAIL "build failed"
    cat "$dir/build.err" >&2
    return
  fi
  if ! check_loaded pngtest "$dir/pngtest" "$PNG_EXAMPLES/pngtest.png" "$dir/probe.png"; then
    report pngtest FAIL "our library not loaded"
    return
  fi
  local k status=() strict=()
  for k in system ours; do
    local run=()
    [ "$k" = ours ] && run=(ours)
    (cd "$dir" && "${run[@]}" ./pngtest "$PNG_EXAMPLES/pngtest.png" "$dir/$k.png" > "$dir/$k.out" 2> "$dir/$k.err")
    status+=($?)
    (cd "$dir" && "${run[@]}" ./pngtest --strict "$PNG_EXAMPLES/pngtest.png" "$dir/$k-strict.png" > /dev/null 2>&1)
    strict+=($?)
  done
  local extra passes
  extra=$(new_stderr "$dir/system.err" "$dir/ours.err")
  passes=$(grep -c PASS "$dir/ours.out")
  if [ "${status[1]}" -eq 0 ] && [ "${status[0]}" -eq 0 ] && [ "$passes" -gt 0 ] && [ -z "$extra" ]; then
    report pngtest PASS "plain run passed ($passes PASS lines); --strict status ${strict[1]} (system zlib: ${strict[0]})"
  else
    report pngtest FAIL "status ${status[1]} (system zlib: ${status[0]})"
    tail -n 20 "$dir/ours.out" >&2
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

# --- libxml2's xmllint -----------------------------------------------------------
# libxml2 reads local files through its own gzip reader on inflate (which
# takes only the first member, with any zlib) or through gzread: a gzip file
# and a plain one must give the document the system's zlib gives.
run_xmllint() {
  local dir=$WORK/xml checks=0 passed=0 f
  mkdir -p "$dir"
  if ! command -v xmllint > /dev/null; then
    report xmllint FAIL "needs xmllint (libxml2-utils)"
    return
  fi
  if ! check_loaded xmllint xmllint --version; then
    report xmllint FAIL "our library not loaded"
    return
  fi
  "$PYTHON" - "$dir" <<'EOF'
import random, sys
d = sys.argv[1]
rnd = random.Random(30)
head = '<?xml version="1.0"?>\n<root>\n'
items = "".join(f'<item id="{i}" v="{rnd.random():.6f}">text {rnd.randint(0, 10**6)} &amp; more</item>\n'
                for i in range(30000))
open(d + "/doc.xml", "w").write(head + items + "</root>\n")
EOF
  gzip -9 -c "$dir/doc.xml" > "$dir/one.xml.gz"
  xmllint --format "$dir/doc.xml" > "$dir/want.xml" 2> "$dir/system.err"
  : > "$dir/ours.err"
  for f in doc.xml one.xml.gz; do
    checks=$((checks + 1))
    if ours xmllint --format "$dir/$f" 2>> "$dir/ours.err" | cmp -s - "$dir/want.xml"; then
      passed=$((passed + 1))
    else
      echo "xmllint: failed: $f" >&2
    fi
  done
  local extra
  extra=$(new_stderr "$dir/system.err" "$dir/ours.err")
  if [ "$passed" -eq "$checks" ] && [ -s "$dir/want.xml" ] && [ -z "$extra" ]; then
    report xmllint PASS "$passed of $checks documents read as with the system's zlib"
  else
    report xmllint FAIL "$passed of $checks documents"
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

# --- dpkg-deb -----------------------------------------------------------------------
# dpkg-deb writes a package's gzip members through gzdopen/gzwrite and reads
# them through gzread. Packages built with our library at three levels must
# hold the same tar streams as one built with the system's (gzip -t and -d
# check them), and ours must list and extract them.
run_dpkg() {
  local dir=$WORK/dpkg checks=0 passed=0 level part
  mkdir -p "$dir/pkg/DEBIAN" "$dir/pkg/usr/share/zq-clients"
  if ! command -v dpkg-deb > /dev/null || ! command -v ar > /dev/null; then
    report dpkg-deb FAIL "needs dpkg-deb and ar"
    return
  fi
  if ! check_loaded dpkg-deb dpkg-deb --version; then
    report dpkg-deb FAIL "our library not loaded"
    return
  fi
  make_inputs "$dir/pkg/usr/share/zq-clients"
  printf 'Package: zq-clients\nVersion: 1.0\nArchitecture: all\nMaintainer: zq <zq@example.org>\nDescription: test\n' \
    > "$dir/pkg/DEBIAN/control"
  check() {
    local what=$1; shift
    checks=$((checks + 1))
    if "$@"; then passed=$((passed + 1)); else echo "dpkg-deb: failed: $what" >&2; fi
  }
  build() {  # RUNNER... LEVEL OUT
    local out=${*: -1} lvl=${*: -2:1}
    SOURCE_DATE_EPOCH=1 "${@:1:$#-2}" dpkg-deb --root-owner-group -Zgzip "-z$lvl" --build "$dir/pkg" "$out" \
      > /dev/null
  }
  build env 6 "$dir/system.deb" 2> "$dir/system.err"
  : > "$dir/ours.err"
  for part in control data; do
    ar p "$dir/system.deb" "$part.tar.gz" | gzip -dc > "$dir/$part.tar"
  done
  for level in 1 6 9; do
    local deb=$dir/ours-$level.deb
    check "build -z$level" build ours "$level" "$deb" 2>> "$dir/ours.err"
    for part in control data; do
      check "-z$level $part gzip -t" bash -c "ar p '$deb' $part.tar.gz | gzip -t"
      check "-z$level $part same tar" cmp -s "$dir/$part.tar" <(ar p "$deb" "$part.tar.gz" | gzip -dc)
    done
  done
  check "fsys-tarfile" cmp -s "$dir/data.tar" <(ours dpkg-deb --fsys-tarfile "$dir/system.deb" 2>> "$dir/ours.err")
  check "info" bash -c "LD_LIBRARY_PATH='$LIBDIR' dpkg-deb -f '$dir/ours-9.deb' Package | grep -qx zq-clients"
  mkdir -p "$dir/x"
  check "extract" ours dpkg-deb -x "$dir/ours-1.deb" "$dir/x" 2>> "$dir/ours.err"
  check "extracted files" diff -r "$dir/pkg/usr" "$dir/x/usr"
  local extra
  extra=$(new_stderr "$dir/system.err" "$dir/ours.err")
  if [ "$passed" -eq "$checks" ] && [ -z "$extra" ]; then
    report dpkg-deb PASS "$passed of $checks checks"
  else
    report dpkg-deb FAIL "$passed of $checks checks"
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

# --- man-db's lexgrog ----------------------------------------------------------------
# lexgrog reads compressed manual pages through gzopen/gzread; its summary
# of each page must be the one it gives with the system's zlib. The pages:
# some of our own (one member at two levels, and two members), and the
# system's installed ones, if any.
run_lexgrog() {
  local dir=$WORK/man i
  mkdir -p "$dir/pages"
  if ! command -v lexgrog > /dev/null; then
    report lexgrog FAIL "needs lexgrog (man-db)"
    return
  fi
  for i in $(seq 1 30); do
    {
      printf '.TH ZQ%s 1\n.SH NAME\nzq%s \\- page number %s of a test\n.SH DESCRIPTION\n' "$i" "$i" "$i"
      seq 1 $((i * 300)) | sed 's/^/Line /'
    } > "$dir/zq$i.1"
    case $((i % 3)) in
      0) gzip -1 -c "$dir/zq$i.1" > "$dir/pages/zq$i.1.gz" ;;
      1) gzip -9 -c "$dir/zq$i.1" > "$dir/pages/zq$i.1.gz" ;;
      2) { head -n 4 "$dir/zq$i.1" | gzip -c; tail -n +5 "$dir/zq$i.1" | gzip -c; } > "$dir/pages/zq$i.1.gz" ;;
    esac
  done
  local pages=()
  mapfile -t pages < <(ls "$dir"/pages/*.gz; find /usr/share/man/man1 -name '*.gz' -type f 2>/dev/null | sort | head -n 300)
  if ! check_loaded lexgrog lexgrog "${pages[0]}"; then
    report lexgrog FAIL "our library not loaded"
    return
  fi
  lexgrog "${pages[@]}" > "$dir/system.out" 2> "$dir/system.err"
  local sys_status=$?
  ours lexgrog "${pages[@]}" > "$dir/ours.out" 2> "$dir/ours.err"
  local our_status=$?
  local extra
  extra=$(new_stderr "$dir/system.err" "$dir/ours.err")
  if [ "$our_status" -eq "$sys_status" ] && cmp -s "$dir/system.out" "$dir/ours.out" && [ -z "$extra" ]; then
    report lexgrog PASS "${#pages[@]} pages, $(wc -l < "$dir/ours.out") summary lines as with the system's zlib"
  else
    report lexgrog FAIL "${#pages[@]} pages, status $our_status (system zlib: $sys_status)"
    diff "$dir/system.out" "$dir/ours.out" | head -n 10 >&2
    [ -n "$extra" ] && printf 'new on standard error:\n%s\n' "$extra" >&2
  fi
}

for program in ${ZQ_CLIENTS:-python pigz pngtest xmllint dpkg lexgrog}; do
  "run_$program"
done
exit "$failed"

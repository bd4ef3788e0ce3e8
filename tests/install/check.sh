#!/usr/bin/env bash
# The library as other projects meet it. Usage: check.sh BUILD_DIR
#   1. BUILD_DIR installed into a scratch prefix: only public headers, each
#      compiling on its own, zq.h including all of them, pkg-config flags
#      without -std, and a C++23 consumer built with find_package(zq) and
#      another with pkg-config, both run.
#      With the zlib-compatible library built: its files only under
#      lib/zq-zlib and include/zq-zlib, and a C program built through its
#      pkg-config file running on it.
#   2. The source tree as a subproject of a Debug, C++23 parent with
#      GoogleTest and zlib out of reach: the parent keeps its build type and
#      standard, only the library is built (no tests, tool, -Werror), and
#      installing the parent installs nothing of zq.
#   3. A shared build of the library alone, installed: its SONAME, the
#      public API as the only zq code it exports, and both consumers linked
#      against libzq.so and run.
# Steps 2 and 3 each compile the library once; they build nothing else.
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# Everything is compiled with the compiler of the build under test.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
generator=(-G Ninja -DCMAKE_CXX_COMPILER="$cxx")

fail() {
  echo "check.sh: $*" >&2
  exit 1
}

# Builds the consumer against the package installed in prefix $1 (output in
# $2), once with find_package and once with pkg-config, and runs both.
# Prints the pkg-config consumer's path.
build_consumers() {
  local prefix="$1" out="$2"
  cmake -S "$here" -B "$out/cmake" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
  cmake --build "$out/cmake" > /dev/null
  "$out/cmake/consumer" || fail "find_package consumer against $prefix failed"
  local pcdir flags
  pcdir=$(find "$prefix" -name zq.pc -printf '%h\n' | head -n 1)
  flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs zq)
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std=c++2b -DZQ_EXPECT_CXX23 "$here/consumer.cpp" $flags -Wl,-rpath,"$(dirname "$pcdir")" \
    -o "$out/pc-consumer"
  "$out/pc-consumer" || fail "pkg-config consumer against $prefix failed"
}

# The package's compiler flags from pkg-config, for the package in prefix $1.
pc_cflags() {
  PKG_CONFIG_PATH="$(find "$1" -name zq.pc -printf '%h\n' | head -n 1)" pkg-config --cflags zq
}

# Checks the headers and pkg-config flags of the package in prefix $1.
check_headers() {
  local prefix="$1" incdir
  incdir=$(find "$prefix" -type d -path '*/include/zq' | head -n 1)
  if find "$incdir" -name '*Impl.h' | grep -q .; then
    fail "internal header installed"
  fi
  [ -f "$incdir/zq.h" ] && [ -f "$incdir/zqVersion.h" ] || fail "zq.h or zqVersion.h not installed"
  for h in "$incdir"/*.h; do
    echo "#include \"$(basename "$h")\"" | "$cxx" -std=c++20 -fsyntax-only -I"$incdir" -x c++ - ||
      fail "$(basename "$h") does not compile on its own"
    [ "$(basename "$h")" = zq.h ] || grep -qx "#include \"$(basename "$h")\"" "$incdir/zq.h" ||
      fail "zq.h does not include $(basename "$h")"
  done
  if grep -q -- '-std' <<< "$(pc_cflags "$prefix")"; then
    fail "pkg-config --cflags zq names a standard: $(pc_cflags "$prefix")"
  fi
}

# The zlib-compatible library, when the build has it: installed only under
# lib/zq-zlib and include/zq-zlib (nothing that could stand in for the
# system's zlib elsewhere in the prefix), SONAME libz.so.1, and a C program
# built through its pkg-config file runs on it.
check_zlib() {
  local prefix="$1" out="$2" zlibdir others soname flags used
  zlibdir=$(find "$prefix" -type d -name zq-zlib -path '*/lib*' | head -n 1)
  [ -n "$zlibdir" ] || return 0
  others=$(find "$prefix" \( -name 'libz.*' -o -name zlib.h -o -name zconf.h -o -name zlib.pc \) -not -path '*/zq-zlib/*')
  [ -z "$others" ] || fail "zlib files outside zq-zlib: $others"
  soname=$(readelf -d "$zlibdir/libz.so.1" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libz.so.1 ] || fail "the zlib-compatible library's SONAME is '$soname'"
  mkdir -p "$out"
  flags=$(PKG_CONFIG_PATH="$zlibdir/pkgconfig" pkg-config --cflags --libs zlib)
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -x c "$here/zlib_consumer.c" -x none $flags -o "$out/zlib-consumer"
  "$out/zlib-consumer" || fail "the zlib consumer failed"
  used=$(ldd "$out/zlib-consumer" | sed -n 's/.*libz\.so\.1 => \([^ ]*\) .*/\1/p')
  [ "$(realpath "$used")" = "$(realpath "$zlibdir/libz.so.1")" ] ||
    fail "the zlib consumer uses '$used', not $zlibdir/libz.so.1"
}

echo "== the build, installed"
cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
check_headers "$scratch/prefix"
build_consumers "$scratch/prefix" "$scratch/consumer"
check_zlib "$scratch/prefix" "$scratch/zlib-consumer"

echo "== a subproject of a Debug, C++23 parent"
parent="$scratch/parent"
cmake --no-warn-unused-cli -S "$here/subproject" -B "$parent" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DZQ_SOURCE_DIR="$src" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=Debug' "$parent/CMakeCache.txt" || fail "the parent's build type was changed"
extra=$(ninja -C "$parent" -t targets all | cut -d: -f1 | grep -E '(^|/)(test_|bench_|zqgzip|zqsample|tst_)' || true)
[ -z "$extra" ] || fail "the subproject adds more than the library: $extra"
listed=$(ctest --test-dir "$parent" -N)
grep -q 'Total Tests: 0' <<< "$listed" || fail "the subproject adds tests"
commands="$parent/compile_commands.json"
if grep -q -- '-Werror' "$commands"; then fail "the subproject compiles with -Werror"; fi
if grep -qE -- '-std=(c|gnu)\+\+20' "$commands"; then fail "the subproject lowers the parent's C++23"; fi
grep -q 'zqDeflate.cpp' "$commands" || fail "the library is not compiled in the parent's build"
cmake --build "$parent" -j 2 > /dev/null
"$parent/consumer" || fail "the parent's consumer failed"
cmake --install "$parent" --prefix "$scratch/parent-prefix" > /dev/null
if [ -d "$scratch/parent-prefix" ] && find "$scratch/parent-prefix" -type f | grep -q .; then
  fail "installing the parent installs zq"
fi

echo "== a shared library"
shared="$scratch/shared"
cmake -S "$src" -B "$shared" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
  -DZQ_BUILD_TESTS=OFF -DZQ_BUILD_TOOLS=OFF -DZQ_BUILD_ZLIB=OFF > /dev/null
cmake --build "$shared" --target zq -j 2 > /dev/null
cmake --install "$shared" --prefix "$scratch/shared-prefix" > /dev/null
so=$(find "$scratch/shared-prefix" -name 'libzq.so' | head -n 1)
[ -n "$so" ] || fail "no libzq.so installed"
if find "$scratch/shared-prefix" -name 'libzq.a' | grep -q .; then fail "a shared build installed libzq.a"; fi
major=$(sed -n 's/^#define ZQ_VERSION_MAJOR //p' "$(find "$scratch/shared-prefix" -name zqVersion.h)")
soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzq.so.$major" ] || fail "SONAME is '$soname', not libzq.so.$major"
# Every function the library exports is zq's own API (the standard library's
# template instances it carries are weak, not T); the kernels and other
# internals stay hidden.
exports=$(nm -DC --defined-only "$so")
foreign=$(grep ' T ' <<< "$exports" | cut -d' ' -f3- | grep -vE '^((non-)?virtual thunk to )?zq::' || true)
[ -z "$foreign" ] || fail "exported functions outside zq's API:"$'\n'"$foreign"
if grep -E 'ChecksumImpl|anonymous namespace' <<< "$exports"; then fail "internals exported"; fi
for symbol in 'zq::Version()' 'typeinfo for zq::EzqZLibError' 'vtable for zq::TMemoryStream' 'zq::CrcTable'; do
  grep -qF " $symbol" <<< "$exports" || fail "$symbol is not exported"
done
cflags=$(pc_cflags "$scratch/shared-prefix")
[[ "$cflags" == *-DZQ_SHARED* && "$cflags" != *-std* ]] || fail "pkg-config --cflags for the shared library: $cflags"
build_consumers "$scratch/shared-prefix" "$scratch/shared-consumer"
for program in "$scratch/shared-consumer/cmake/consumer" "$scratch/shared-consumer/pc-consumer"; do
  # Read whole before searching: with pipefail, grep -q leaving early can
  # kill the writer with SIGPIPE and fail the check at random.
  deps=$(ldd "$program")
  grep -qF " => $(dirname "$so")/libzq.so.$major " <<< "$deps" || fail "$program does not use $so"
done
echo "ok"

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. unit and black-box tests (CTest) on a RelWithDebInfo build, benchmarks built too;
#   2. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. a short run of every libFuzzer target (FUZZ_SECONDS each, 20 by default);
#   4. the Windows build and its tests under Wine (scripts/windows/test.sh), when the
#      mingw-w64 cross compiler and Wine are installed (scripts/windows/deps.sh installs them).
# Set VORNA_QUICK=1 to run step 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_BENCH=ON >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure -j"$jobs"

[ "${VORNA_QUICK:-0}" = 1 ] && exit 0

echo "== unit tests under ASan+UBSan"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j"$jobs"

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DVORNA_FUZZ=ON -DVORNA_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzzers
for fuzzer in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "-- $name (${FUZZ_SECONDS:-20} s)"
  "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
done
echo "== Windows build and tests under Wine"
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  scripts/windows/test.sh
else
  echo "SKIPPED: the Windows leg needs the mingw-w64 cross compiler and Wine;" \
       "scripts/windows/deps.sh installs them"
fi
echo "all tests passed"

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, in four legs:
#   1. the layer check (no include runs back up between the source folders), then the unit
#      and black-box tests (CTest) on a RelWithDebInfo build, benchmarks built too;
#   2. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. a short run of every libFuzzer target (FUZZ_SECONDS each, 20 by default) from its seed
#      corpus (scripts/fuzz.sh runs the long campaign);
#   4. the Windows build and its tests under Wine (scripts/windows/test.sh), when the
#      mingw-w64 cross compiler and Wine are installed (scripts/windows/deps.sh installs them).
# Every leg runs even when an earlier one failed, so that one run shows everything that is
# wrong; the last lines say how each leg ended, how long it took and how many of its compiles
# ccache answered, and the exit status is 1 if any failed.
# Set VORNA_QUICK=1 to run the first leg only.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test || exit 1
jobs=$(nproc)

leg_names=()
leg_results=()
record() {
  leg_names+=("$1")
  leg_results+=("$2")
}
# Each leg's compiles are logged apart (ccache's stats log), so that the summary can say how
# many the cache answered: a slow leg that compiled everything afresh is a cold cache.
stats_dir=$(mktemp -d /tmp/vorna-test-ccache.XXXXXX)
trap 'rm -rf "$stats_dir"' EXIT
cache_note() {
  [ -s "$1" ] || return 0
  local compiles hits
  compiles=$(grep -c '^# ' "$1")
  hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$1")
  echo "; $hits of $compiles compiles from ccache"
}
# Runs one leg in a subshell that stops at its first failing command. (Not as an `if`
# condition: bash ignores `set -e` in there.) The summary gives its wall time.
run_leg() {
  local name=$1 status started=$SECONDS
  shift
  echo "== $name"
  local stats="$stats_dir/leg-${#leg_names[@]}.log"
  (set -e; export CCACHE_STATSLOG="$stats"; "$@")
  status=$?
  local took
  took="($((SECONDS - started)) s$(cache_note "$stats"))"
  if [ "$status" = 0 ]; then record "$name" "passed $took"; else record "$name" "failed $took"; fi
}

build_and_test() {
  python3 scripts/check-layers.py
  cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_BUILD_BENCH=ON >/dev/null
  cmake --build build/test -j"$jobs"
  ctest --test-dir build/test --output-on-failure -j"$jobs"
}

sanitized_unit_tests() {
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVORNA_SANITIZE=ON >/dev/null
  cmake --build build/asan -j"$jobs" --target unit_tests
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan -L unit --output-on-failure -j"$jobs"
}

fuzz_targets() {
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DVORNA_FUZZ=ON -DVORNA_BUILD_TESTS=OFF >/dev/null
  cmake --build build/fuzz -j"$jobs" --target fuzzers
  local fuzzer name corpus
  for fuzzer in build/fuzz/fuzz/*_fuzz; do
    name=$(basename "$fuzzer")
    corpus="build/fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "-- $name (${FUZZ_SECONDS:-20} s)"
    # A crash must fail the leg, so the fuzzer's status is kept past the tail.
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=0 "$corpus" "fuzz/corpus/$name" \
      >"$corpus.log" 2>&1 \
      || { tail -n 40 "$corpus.log"; return 1; }
    tail -n 2 "$corpus.log"
  done
}

run_leg "build and test" build_and_test

if [ "${VORNA_QUICK:-0}" = 1 ]; then
  record "unit tests under ASan+UBSan" "skipped (VORNA_QUICK=1)"
  record "fuzz targets" "skipped (VORNA_QUICK=1)"
  record "Windows build and tests under Wine" "skipped (VORNA_QUICK=1)"
else
  run_leg "unit tests under ASan+UBSan" sanitized_unit_tests
  run_leg "fuzz targets" fuzz_targets
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
    run_leg "Windows build and tests under Wine" scripts/windows/test.sh
  else
    echo "== Windows build and tests under Wine"
    echo "SKIPPED: the Windows leg needs the mingw-w64 cross compiler and Wine;" \
         "scripts/windows/deps.sh installs them"
    record "Windows build and tests under Wine" "skipped (no mingw-w64 or Wine)"
  fi
fi

echo "== summary"
status=0
for i in "${!leg_names[@]}"; do
  printf '%-36s %s\n' "${leg_names[$i]}:" "${leg_results[$i]}"
  case "${leg_results[$i]}" in failed*) status=1 ;; esac
done
printf '%-36s %s\n' "in all:" "$SECONDS s"
if [ "$status" = 0 ]; then echo "all tests passed"; else echo "SOME TESTS FAILED"; fi
exit "$status"

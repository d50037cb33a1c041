#!/usr/bin/env bash
# Runs a built CTest suite again and again while stress-ng keeps every core busy, to find the
# tests that fail only on a loaded machine (as a player's is, and as CI's can be). Not part of
# the test command: it takes as long as the runs asked for.
#   scripts/loaded-repeat.sh BUILD_DIR RUNS [ctest options...]
#   scripts/loaded-repeat.sh build/test 10
#   scripts/loaded-repeat.sh build/asan 10 -L unit
# Prints one line per run and, at the end, every test that failed with how often. Each run's
# full output is kept in BUILD_DIR/loaded-repeat/run-N.log.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR RUNS [ctest options...]" >&2
  exit 2
fi
build=$1 runs=$2
shift 2
command -v stress-ng >/dev/null || { echo "$0: needs stress-ng (apt-get install stress-ng)" >&2; exit 2; }
jobs=$(nproc)
logs="$build/loaded-repeat"
mkdir -p "$logs"

stress-ng --cpu "$jobs" --quiet &
stress=$!
trap 'kill "$stress" 2>/dev/null; wait "$stress" 2>/dev/null' EXIT

failed_runs=0
for run in $(seq "$runs"); do
  start=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" >"$logs/run-$run.log" 2>&1
  status=$?
  [ "$status" = 0 ] || failed_runs=$((failed_runs + 1))
  echo "run $run: $(grep -Eo '[0-9]+% tests passed.*' "$logs/run-$run.log" || echo "no summary (status $status)")," \
       "$(($(date +%s) - start)) s"
done

echo "== $failed_runs of $runs runs failed"
cat "$logs"/run-*.log | grep -E '^\s+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' \
  | sed -E 's/^\s+[0-9]+ - //' | sort | uniq -c | sort -rn

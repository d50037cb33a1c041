#!/usr/bin/env bash
# The fuzz campaign: builds every libFuzzer target under AddressSanitizer + UBSan (clang, in
# build/fuzz) and runs them one after another, one process each, so that a shared machine keeps
# its other cores.
#
#   scripts/fuzz.sh [SECONDS]     each target for SECONDS (default 600)
#   FUZZ_RUNS=N scripts/fuzz.sh   ... or until N executions, whichever comes first
#   FUZZ_TARGETS="http_request_fuzz voice_packet_fuzz" scripts/fuzz.sh   only these
#
# Each target starts from its seed corpus in the tree (fuzz/corpus/<target>/, read only) and
# keeps what it finds in build/fuzz/corpus/<target>/, so a later run goes on from there. A crash
# leaves its input in build/fuzz/artifacts/; copy it into fuzz/corpus/<target>/ (every run
# replays the seeds first, so it stays a test) and fix the bug. The last lines are a table of
# executions, their rate, the wall time, coverage (edges, features) and corpus size per target;
# the status is 1 if any target crashed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
runs=${FUZZ_RUNS:--1}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DVORNA_FUZZ=ON -DVORNA_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build build/fuzz -j2 --target fuzzers || exit 1

targets=${FUZZ_TARGETS:-$(cd fuzz && ls ./*_fuzz.cpp | sed 's#^\./##; s#\.cpp$##')}
mkdir -p build/fuzz/artifacts
summary=()
status=0
for name in $targets; do
  work="build/fuzz/corpus/$name"
  seeds="fuzz/corpus/$name"
  log="build/fuzz/$name.log"
  mkdir -p "$work" "$seeds"
  echo "== $name (${seconds} s, runs ${runs})"
  started=$SECONDS
  if "build/fuzz/fuzz/$name" -max_total_time="$seconds" -runs="$runs" -print_final_stats=1 \
       -artifact_prefix="build/fuzz/artifacts/$name-" -timeout=10 -rss_limit_mb=2048 \
       "$work" "$seeds" >"$log" 2>&1; then
    result=ok
  else
    result=CRASHED
    status=1
    tail -n 40 "$log"
  fi
  wall=$((SECONDS - started))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # The last progress line carries the coverage: "#N DONE cov: E ft: F corp: C/..."
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  tail -n 2 "$log"
  summary+=("$(printf '%-22s %-8s %14s %8s %8s %8s %8s %8s' "$name" "$result" "${executions:-?}" "${rate:-?}" "$wall" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}")")
done

echo "== summary"
printf '%-22s %-8s %14s %8s %8s %8s %8s %8s\n' target result executions exec/s seconds edges features corpus
printf '%s\n' "${summary[@]}"
exit "$status"

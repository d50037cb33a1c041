#!/usr/bin/env bash
# /health while others poll GET /audio/speakers with the roster full, before and after: builds
# speakers_health_bench (Release) in this tree and in an older one (BASE, main by default, taken
# with git archive), runs the two one after the other and prints their figures side by side.
#
#   bench/speakers_health.sh [BASE] [SECONDS per case, 5 by default]
#
# The older tree and both builds stay under build/speakers-health/, so a second run rebuilds
# only what changed. Run it on a quiet machine: the figures are latencies on a shared CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-main}
seconds=${2:-5}
root=build/speakers-health
flags=(-DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=ON)

base_commit=$(git rev-parse --short "$base^{commit}")
here_commit=$(git rev-parse --short HEAD)
[ -n "$(git status --porcelain -- src bench)" ] && here_commit="$here_commit+changes"

# The older tree, extracted again only when BASE moved (a fresh extraction rebuilds everything).
mkdir -p "$root"
if [ "$(cat "$root/before-src.commit" 2>/dev/null)" != "$base_commit" ]; then
  rm -rf "$root/before-src" "$root/before"
  mkdir -p "$root/before-src"
  git archive "$base_commit" | tar -x -C "$root/before-src"
  echo "$base_commit" > "$root/before-src.commit"
fi
cmp -s bench/speakers_health_bench.cpp "$root/before-src/bench/speakers_health_bench.cpp" ||
  cp bench/speakers_health_bench.cpp "$root/before-src/bench/"

for side in before after; do
  src=.
  [ "$side" = before ] && src="$root/before-src"
  echo "building $side ..." >&2
  if ! { cmake -S "$src" -B "$root/$side" "${flags[@]}" &&
         cmake --build "$root/$side" -j"$(nproc)" --target speakers_health_bench; } >"$root/$side.log" 2>&1; then
    tail -40 "$root/$side.log" >&2
    exit 1
  fi
done

echo "running, $seconds s per case and side; load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$root/before/bench/speakers_health_bench" "$seconds" --tsv > "$root/before.tsv"
"$root/after/bench/speakers_health_bench" "$seconds" --tsv > "$root/after.tsv"

echo "GET /health, asked every 10 ms, while others poll GET /audio/speakers (4096 players with"
echo "1024-byte names, an answer of $(cut -f6 "$root/after.tsv" | sort -n | tail -1) bytes); load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s | %-40s | %-40s\n' "" "before ($base $base_commit)" "after (HEAD $here_commit)"
printf '%-26s | %8s %8s %8s %12s | %8s %8s %8s %12s\n' case "p50 ms" "p99 ms" "max ms" "speakers/s" \
  "p50 ms" "p99 ms" "max ms" "speakers/s"
paste "$root/before.tsv" "$root/after.tsv" | while IFS=$'\t' read -r name b50 b99 bmax brate _ _ a50 a99 amax arate _; do
  printf '%-26s | %8s %8s %8s %12s | %8s %8s %8s %12s\n' "$name" "$b50" "$b99" "$bmax" "$brate" "$a50" "$a99" "$amax" "$arate"
done

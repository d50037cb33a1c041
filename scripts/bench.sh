#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints their figures: the codecs and crypt (Google
# Benchmark), the HTTP API under load (a bridge started here on a free port), and the voice
# chain's mouth-to-ear latency and CPU per bridge (two bridges, a local murmurd and PulseAudio).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF -DVORNA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)"

for bench in build/bench/bench/*_bench; do
  [ "$(basename "$bench")" = http_pos_bench ] && continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.5
done

echo "== http_pos_bench"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
home=$(mktemp -d)
HOME=$home SPDLOG_LEVEL=warn build/bench/vorna-mumble-bridge --port "$port" & bridge=$!
trap 'kill -INT $bridge 2>/dev/null; wait $bridge 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 50); do (echo > /dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
for connections in 1 4 16; do
  build/bench/bench/http_pos_bench "$port" "$connections" 5
done

echo "== voice_latency"
python3 bench/voice_latency.py build/bench/vorna-mumble-bridge

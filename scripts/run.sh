#!/usr/bin/env bash
# Installs what is missing, builds the bridge (Release) and starts it with the options given:
#   scripts/run.sh --port 19999 --mumble-username Alice --mumble-host voice.example.org
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target vorna-mumble-bridge >&2
exec build/release/vorna-mumble-bridge "$@"

#!/usr/bin/env bash
# bench/voice_latency.py for the Windows build: the same two-bridge scene (mouth-to-ear over UDP
# and the TCP tunnel, then CPU while both talk), with both bridges the .exe under Wine in a
# private, headless prefix, playing and capturing through Wine's sound driver. Also prints the
# CPU of that prefix's wineserver, which the bridges' calls cost on top of their own.
#   bench/voice_latency_wine.sh [EXE] [voice_latency.py options]
# EXE defaults to build/windows/vorna-mumble-bridge.exe (scripts/windows/build.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=build/windows/vorna-mumble-bridge.exe
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then exe=$1; shift; fi
[ -f "$exe" ] || { echo "no $exe: run scripts/windows/build.sh first" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")

work=$(mktemp -d /tmp/vorna-wine-bench.XXXXXX)
# shellcheck source=../scripts/windows/wine-env.sh
source scripts/windows/wine-env.sh "$work"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
wineboot -i </dev/null >/dev/null 2>&1
wineserver -w
# A server that stays while the bridges come and go, with Wine's services already running.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
BRIDGE_RUNNER=wine python3 bench/voice_latency.py "$exe" "$@"

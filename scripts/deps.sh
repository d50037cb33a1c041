#!/usr/bin/env bash
# Installs what building (and, with --test, testing) the bridge needs, from Debian's
# packages. Safe to run again: when everything is present it only checks and returns.
set -euo pipefail

want_test=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    *) echo "usage: $0 [--test]" >&2; exit 2 ;;
  esac
done

build_pkgs=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev libssl-dev
  libprotobuf-dev protobuf-compiler
  libopus-dev libpulse-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 curl openssl
  pulseaudio pulseaudio-utils libsoxr-dev
  mumble-server
  chromium nodejs
)

pkgs=("${build_pkgs[@]}")
[ "$want_test" = 1 ] && pkgs+=("${test_pkgs[@]}")
# The voice page's browser test installs its npm packages with npm. A Node.js from elsewhere
# (NodeSource) brings its own npm, which Debian's npm package would conflict with.
[ "$want_test" = 1 ] && ! command -v npm >/dev/null && pkgs+=(npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "deps: installing ${missing[*]}" >&2
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
  --no-install-recommends "${missing[@]}" >&2

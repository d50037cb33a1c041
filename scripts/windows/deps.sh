#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine from Debian's packages, then cross-builds the
# static libraries Debian doesn't ship for Windows (libopus, OpenSSL, protobuf-lite,
# GoogleTest) from Debian's own source packages into a cache outside the tree. A library
# already built at the same version is skipped, so a second run only checks.
# Prints nothing on stdout but the prefix the libraries are installed in.
#   VORNA_WIN_DEPS  cache folder (default: ~/.cache/vorna-mumble-bridge/win-deps)
set -euo pipefail

cache="${VORNA_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vorna-mumble-bridge/win-deps}"
prefix="$cache/prefix"
jobs=$(nproc)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

pkgs=(
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine mumble-server openssl
  cmake make pkg-config ccache dpkg-dev python3 pulseaudio pulseaudio-utils
  libboost1.81-dev protobuf-compiler libspdlog-dev libfmt-dev libcli11-dev nlohmann-json3-dev
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "windows deps: installing ${missing[*]}" >&2
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

mkdir -p "$prefix" "$cache/src" "$cache/build"

# Source packages need deb-src entries; add them once, beside Debian's own sources file.
have_sources() { apt-cache showsrc opus 2>/dev/null | grep -q '^Package:'; }
if ! have_sources; then
  src_list=/etc/apt/sources.list.d/vorna-debian-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  else
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "${src_list%.sources}.list" >/dev/null
  fi
  apt_get update -qq
fi

# The newest version of a source package first, then the older ones: a fresh security upload
# can be listed before the mirror serves its files.
source_versions() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV | uniq; }

# fetch PACKAGE: unpacks the source into $cache/src and prints its folder.
fetch() {
  local package=$1 version dir
  for version in $(source_versions "$package"); do
    dir="$cache/src/$package-${version%%-*}"
    dir="${dir%%+*}"
    if [ -d "$dir" ]; then echo "$dir"; return 0; fi
    if (cd "$cache/src" && apt-get source -qq "$package=$version" >&2 2>/dev/null); then
      # The folder is named after the upstream version, e.g. openssl-3.0.20.
      dir=$(find "$cache/src" -maxdepth 1 -type d -name "$package-${version%%[-~+]*}*" | head -n 1)
      [ -n "$dir" ] && { echo "$dir"; return 0; }
    fi
    echo "windows deps: source $package=$version not available, trying an older one" >&2
  done
  echo "windows deps: no source package for $package could be fetched" >&2
  return 1
}

built() { [ -f "$prefix/.built-$1" ]; }
mark_built() { touch "$prefix/.built-$1"; }

toolchain="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw64-posix.cmake"
cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVORNA_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX="$prefix")

if ! built opus; then
  src=$(fetch opus)
  echo "windows deps: building $(basename "$src")" >&2
  # configure turns on _FORTIFY_SOURCE, whose mingw checks need libssp at every link; off.
  (cd "$src" && ./configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
     CPPFLAGS=-D_FORTIFY_SOURCE=0 --prefix="$prefix" --enable-static --disable-shared \
     --disable-doc --disable-extra-programs >&2 \
   && make -s -j"$jobs" >&2 && make -s install >&2 && make -s distclean >&2)
  mark_built opus
fi

if ! built openssl; then
  src=$(fetch openssl)
  echo "windows deps: building $(basename "$src")" >&2
  (cd "$src" && ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- \
     --prefix="$prefix" --libdir=lib >&2 \
   && make -s -j"$jobs" >&2 && make -s install_sw >&2 && make -s clean >&2)
  mark_built openssl
fi

if ! built protobuf-lite; then
  src=$(fetch protobuf)
  echo "windows deps: building $(basename "$src") (lite)" >&2
  build="$cache/build/protobuf"
  cmake -S "$src" -B "$build" "${cmake_cross[@]}" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF >/dev/null
  cmake --build "$build" --target libprotobuf-lite -j"$jobs" >&2
  # The full install would want the full runtime; the lite library and headers are enough.
  cmake --install "$build" --component libprotobuf-lite >/dev/null
  cmake --install "$build" --component protobuf-headers >/dev/null
  rm -rf "$build"
  mark_built protobuf-lite
fi

if ! built googletest; then
  src=$(fetch googletest)
  echo "windows deps: building $(basename "$src")" >&2
  build="$cache/build/googletest"
  cmake -S "$src" -B "$build" "${cmake_cross[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  mark_built googletest
fi

echo "$prefix"

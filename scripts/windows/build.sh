#!/usr/bin/env bash
# Cross-builds the Windows executable: build/windows/vorna-mumble-bridge.exe, one static file
# that needs no DLL beyond Windows' own. Installs the cross toolchain and builds the libraries
# it needs on first use (scripts/windows/deps.sh, about 6 minutes once).
# With --tests the unit tests and the Windows test helpers are built too.
set -euo pipefail
cd "$(dirname "$0")/../.."
tests=OFF
for arg in "$@"; do
  case "$arg" in
    --tests) tests=ON ;;
    *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
  esac
done
prefix=$(scripts/windows/deps.sh)
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw64-posix.cmake" \
  -DVORNA_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS="$tests" >/dev/null
cmake --build build/windows -j"$(nproc)" >&2

# Anything but Windows' own DLLs would have to be shipped beside the .exe.
exe=build/windows/vorna-mumble-bridge.exe
foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' |
  grep -viE '^(kernel32|msvcrt|ws2_32|mswsock|ole32|oleaut32|advapi32|crypt32|user32|shell32|bcrypt|avrt|ntdll|userenv|iphlpapi|gdi32|api-ms-win-[a-z0-9-]+)\.dll$' || true)
if [ -n "$foreign" ]; then
  echo "windows build: $exe needs DLLs that Windows doesn't have: $foreign" >&2
  exit 1
fi
echo "$exe"

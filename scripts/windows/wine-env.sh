# Sourced, not run: `source scripts/windows/wine-env.sh DIR` points Wine at a private, headless
# prefix under DIR. Wine and libpulse otherwise write menus, settings and sockets into $HOME,
# and a shared prefix would let one test run's wineserver see another's processes.
# The caller's own HOME is kept in VORNA_HOST_HOME for tools that need it.
if [ -z "${1:-}" ]; then
  echo "usage: source scripts/windows/wine-env.sh DIR" >&2
  return 2 2>/dev/null || exit 2
fi
export VORNA_HOST_HOME="${VORNA_HOST_HOME:-${HOME:-}}"
mkdir -p "$1"
VORNA_WINE_DIR="$(cd "$1" && pwd)"
export VORNA_WINE_DIR
export HOME="$VORNA_WINE_DIR/home"
export XDG_RUNTIME_DIR="$VORNA_WINE_DIR/run"
export XDG_CONFIG_HOME="$VORNA_WINE_DIR/home/.config"
export WINEPREFIX="$VORNA_WINE_DIR/prefix"
export WINEDEBUG=-all
# No Mono/Gecko prompts, no desktop menu entries, and no debugger: a program that crashes
# ends with an error instead of waiting in winedbg (which would hold a test's output open).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: cross-builds mcp-ai-tovik.exe and
# runs the Windows unit tests and tests/wine/ under Wine, in one private Wine
# prefix made for this run and removed afterwards. Its arguments go to the
# build's first configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --windows
BUILD_DIR=${BUILD_DIR:-build-win}
export BUILD_DIR
BUILD_JOBS=${BUILD_JOBS:-$(nproc)} scripts/build-windows.sh "$@"

WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
work=$(mktemp -d "${TMPDIR:-/tmp}/tovik-wine-run.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # This run's wineserver (and whatever still runs in its prefix) ends with it.
  WINEPREFIX="$work/prefix" "$WINESERVER" -k 2>/dev/null || true
  WINEPREFIX="$work/prefix" "$WINESERVER" -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The prefix once per run; every test shares it (each on its own port).
"$WINE" wineboot -i >"$work/wineboot.log" 2>&1
"$WINESERVER" -w

# The unit tests that run under Wine (ctest starts them through it).
(cd "$BUILD_DIR" && ctest --output-on-failure --parallel "${TOVIK_WINE_JOBS:-2}" --timeout 600)
export TOVIK_WINEPREFIX="$WINEPREFIX" TOVIK_WINE="$WINE" TOVIK_WINESERVER="$WINESERVER" TOVIK_WIN_EXE="$(realpath "$BUILD_DIR")/mcp-ai-tovik.exe"
node --experimental-websocket --no-warnings --test --test-reporter=spec --test-concurrency="${TOVIK_WINE_JOBS:-2}" tests/wine/*.test.mjs

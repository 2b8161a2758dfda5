#!/usr/bin/env bash
# Start-up benchmark: time from process start to the `initialize` reply and
# peak memory of `mcp-ai-tovik server`, in interleaved rounds with its
# references: the exec floor (a static C program that reads one line and
# writes one), the same program built as C++ and linked against the shared
# libraries ours loads, and a reference MCP server from the npm registry.
# Built references live outside the checkout (bench/out_dir.sh).
# Usage: bench/startup/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-40}
[ -x build/mcp-ai-tovik ] || scripts/build.sh
. bench/out_dir.sh
OUT=$(bench_out startup)
REF_DIR=$OUT/ref
if [ ! -d "$REF_DIR/node_modules/@modelcontextprotocol/server-filesystem" ]; then
  mkdir -p "$REF_DIR"
  (cd "$REF_DIR" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error @modelcontextprotocol/server-filesystem@2026.8.31)
fi
# The exec floor: a static C program that reads one line and writes one.
FLOOR=$OUT/floor
if [ ! -x "$FLOOR" ] || [ bench/startup/floor.c -nt "$FLOOR" ]; then
  cc -O2 -static -o "$FLOOR" bench/startup/floor.c
fi
# The same floor as a C++ program loading every shared library ours loads
# (what the dynamic loader alone costs), rebuilt each run: the list follows
# the build.
LINKED=$OUT/floor-linked
libs=$(ldd build/mcp-ai-tovik | awk '$3 ~ /^\// {print $3}' | grep -v -E '/(libc|libm|libstdc\+\+|libgcc_s)\.so' || true)
# shellcheck disable=SC2086
g++ -O2 -x c++ -o "$LINKED" bench/startup/floor.c -Wl,--no-as-needed $libs
export TOVIK_BENCH_LINKED="$LINKED"
# Peak memory of a process that ends by itself (the update check's helper).
MAXRSS=$OUT/maxrss
if [ ! -x "$MAXRSS" ] || [ bench/startup/maxrss.c -nt "$MAXRSS" ]; then
  cc -O2 -o "$MAXRSS" bench/startup/maxrss.c
fi
export TOVIK_BENCH_MAXRSS="$MAXRSS"
# The Windows build under Wine, when it has been built (scripts/build-windows.sh)
# and Wine is installed: the same floor cross-built, in a prefix of the
# benchmark's own with a wineserver kept running for the whole measurement.
WIN_EXE=${WIN_EXE:-build-win/mcp-ai-tovik.exe}
WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
if [ -f "$WIN_EXE" ] && [ -x "$WINE" ] && command -v x86_64-w64-mingw32-gcc >/dev/null 2>&1; then
  WIN_FLOOR=$OUT/floor.exe
  if [ ! -f "$WIN_FLOOR" ] || [ bench/startup/floor.c -nt "$WIN_FLOOR" ]; then
    x86_64-w64-mingw32-gcc -O2 -static -o "$WIN_FLOOR" bench/startup/floor.c
  fi
  wine_work=$(mktemp -d "${TMPDIR:-/tmp}/tovik-bench-wine.XXXXXX")
  export WINEPREFIX="$wine_work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  stop_wine() {
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    rm -rf "$wine_work"
  }
  trap stop_wine EXIT
  "$WINE" wineboot -i >/dev/null 2>&1
  "$WINESERVER" -w
  # The one-time clean-up counts as done, as for the Linux runs.
  wine_home="$WINEPREFIX/drive_c/users/$(id -un)/.mcp-ai-tovik"
  mkdir -p "$wine_home"
  version=$("$WINE" "$WIN_EXE" version </dev/null 2>/dev/null | sed -n 's/.* v\([0-9.]*\).*/\1/p')
  printf '%s:clean' "$version" > "$wine_home/.python_cleanup_done"
  "$WINESERVER" -w
  "$WINESERVER" -p
  export TOVIK_BENCH_WINE="$WINE" TOVIK_BENCH_WINE_EXE="$WIN_EXE" TOVIK_BENCH_WINE_FLOOR="$WIN_FLOOR" TOVIK_BENCH_WINEPREFIX="$WINEPREFIX"
fi
node bench/startup/bench.mjs "$RUNS" build/mcp-ai-tovik "$REF_DIR/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js" "$FLOOR"

#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program (build-win/mcp-ai-tovik.exe, or
# $BUILD_DIR) with MinGW-w64, and checks that it needs the system's own DLLs
# only. Extra arguments go to the first cmake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-win}
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ "$#" -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "$@"
fi
TARGET=()
[ -n "${BUILD_TARGET:-}" ] && TARGET=(--target "$BUILD_TARGET")
cmake --build "$BUILD_DIR" --parallel "${BUILD_JOBS:-$(nproc)}" "${TARGET[@]}"

# The DLLs the program imports: Windows' own only (the MinGW runtime and
# zlib are linked in).
exe="$BUILD_DIR/mcp-ai-tovik.exe"
if [ -f "$exe" ]; then
  allowed='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|shlwapi|ws2_32|mswsock|iphlpapi|winhttp|windowscodecs|bcrypt|crypt32|msvcrt|api-ms-win-[a-z0-9-]+)\.dll$'
  bad=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "build-windows: $exe needs DLLs that Windows does not have: $bad" >&2
    exit 1
  fi
  # These are loaded when needed, never imported: each one slows every start.
  lazy=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -E '^(shell32|ole32|oleaut32|winhttp)\.dll$' || true)
  if [ -n "$lazy" ]; then
    echo "build-windows: $exe imports DLLs it should load when needed: $lazy" >&2
    exit 1
  fi
fi

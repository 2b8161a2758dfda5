#!/usr/bin/env bash
# Configures and builds mcp-ai-tovik into build/ (or $BUILD_DIR); BUILD_TARGET
# limits the build to one target and what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
GEN=()
command -v ninja >/dev/null 2>&1 && GEN=(-G Ninja)
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ "$#" -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "$@"
fi
TARGET=()
[ -n "${BUILD_TARGET:-}" ] && TARGET=(--target "$BUILD_TARGET")
cmake --build "$BUILD_DIR" --parallel "$(nproc)" "${TARGET[@]}"

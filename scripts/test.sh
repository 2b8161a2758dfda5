#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests,
# the end-to-end tests against the real binary, and the front-end checks;
# then the unit tests once more in a sanitizer build (skip it with
# TOVIK_SKIP_SANITIZE=1; the layout checks run in the first build only);
# then the Windows build and its tests under Wine (scripts/test-windows.sh;
# skip it with TOVIK_SKIP_WINDOWS=1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
jobs=$(nproc)
# The unit tests as a few processes each (two per core, at least four).
shards=$((2 * jobs)); [ "$shards" -ge 4 ] || shards=4
scripts/build.sh -DTOVIK_UNIT_SHARDS="$shards"
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 600)
if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  BUILD_DIR=build-asan BUILD_TARGET=tovik_tests scripts/build.sh -DSANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug -DTOVIK_UNIT_SHARDS="$shards"
  (cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     ctest --output-on-failure --parallel "$jobs" --timeout 600 --label-exclude 'e2e|layout')
fi
if [ "${TOVIK_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/test-windows.sh
fi

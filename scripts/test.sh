#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the end-to-end
# tests against the real binary, the front-end and the layout checks; then
# the unit tests in a sanitizer build (skip it with TOVIK_SKIP_SANITIZE=1:
# the first build runs them then); then the Windows build and its tests
# under Wine (scripts/test-windows.sh; skip it with TOVIK_SKIP_WINDOWS=1).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time and the CPU time of what it ran (the children this
# shell has waited for: fields 16 and 17 of its /proc stat, in clock ticks),
# printed as it ends and once more, all together, at the end.
report=()
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  set -- $stat
  echo $(( ${14} + ${15} ))
}
stage() {
  # This shell, or the background one that runs the stage.
  local name=$1 start=$SECONDS ticks self=$BASHPID
  shift
  ticks=$(cpu_ticks "$self")
  # The stage's status is its command's, also where the caller tests it
  # (`stage … && …`), which turns off `set -e` inside.
  local status=0
  "$@" || status=$?
  local line
  line=$(printf 'stage %-16s %5d s wall %6d s CPU' "$name" $((SECONDS - start)) $((($(cpu_ticks "$self") - ticks) / $(getconf CLK_TCK))))
  echo "$line"
  report+=("$line")
  return "$status"
}

stage install scripts/install-deps.sh --tests
jobs=$(nproc)
# The unit tests as a few processes each (two per core, at least four).
shards=$((2 * jobs)); [ "$shards" -ge 4 ] || shards=4
# Unity builds: many sources a unit, so that the heavy headers (Asio,
# Beast, the JSON library) are read and their templates instantiated once
# for the unit instead of for each source. Sixteen a unit halve each
# build's CPU time; larger units save more (64: another sixth of the
# release build, a third of the sanitizer build) but are fewer, which
# leaves cores idle on a larger machine. So: 64 on up to three cores, 32
# on up to five, 16 above. Day-to-day builds compile each source alone.
batch=16; [ "$jobs" -gt 5 ] || batch=32; [ "$jobs" -gt 3 ] || batch=64
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE="$batch")
# With cores to spare (six or more), the Windows stage runs beside the
# Linux ones, whose tests leave about a third of them idle; its output
# follows theirs.
windows=$([ "${TOVIK_SKIP_WINDOWS:-0}" != 1 ] && echo 1 || echo 0)
windows_pid=
if [ "$windows" = 1 ] && [ "$jobs" -ge 6 ]; then
  mkdir -p build
  (stage windows scripts/test-windows.sh "${unity[@]}" && printf '%s\n' "${report[-1]}" >build/windows-stage.line) \
    >build/windows-stage.log 2>&1 &
  windows_pid=$!
  # Should a Linux stage fail, the script still ends after the Windows one:
  # nothing of it outlives the run.
  trap '[ -z "$windows_pid" ] || { wait "$windows_pid" || true; cat build/windows-stage.log; }' EXIT
fi
# The unit tests are built once: with the sanitizers, unless those are
# skipped.
unit=ON; [ "${TOVIK_SKIP_SANITIZE:-0}" = 1 ] || unit=OFF
stage build scripts/build.sh -DTOVIK_UNIT_TESTS="$unit" -DTOVIK_UNIT_SHARDS="$shards" "${unity[@]}"
# At least four files at a time: a test file waits for much of its time
# (on the page, the server, a terminal), so on two cores two files leave
# a third of the CPU idle; four take a third less time.
test_jobs=$jobs; [ "$test_jobs" -ge 4 ] || test_jobs=4
stage tests bash -c "cd build && ctest --output-on-failure --parallel $test_jobs --timeout 600"
if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  # Line tables only (-g1): the sanitizers' reports keep file and line.
  stage sanitizer-build env BUILD_DIR=build-asan BUILD_TARGET=tovik_tests scripts/build.sh -DSANITIZE=address,undefined \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTOVIK_UNIT_SHARDS="$shards" "${unity[@]}"
  stage sanitizer-tests bash -c "cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     ctest --output-on-failure --parallel $jobs --timeout 600 --label-exclude 'e2e|layout'"
fi
if [ -n "$windows_pid" ]; then
  status=0
  wait "$windows_pid" || status=$?
  windows_pid=
  cat build/windows-stage.log
  [ "$status" = 0 ] || { echo "the Windows stage failed ($status)" >&2; exit "$status"; }
  report+=("$(cat build/windows-stage.line)")
elif [ "$windows" = 1 ]; then
  stage windows scripts/test-windows.sh "${unity[@]}"
fi
printf '%s\n' "${report[@]}"

#!/usr/bin/env bash
# An idle page: in headless Chromium, the main thread's task time, layouts
# and style recalculations of the feedback page left alone with a waiting
# request of a 200 KB and a 5 MB summary, against a floor page that shows
# the same summary and does nothing else, in windows taken in turns.
#
#   bench/idle/run.sh [rounds] [window ms]     (default 3 rounds of 10 s; medians)
#
# Needs Debian's chromium (scripts/install-deps.sh --bench) and the npm
# packages of the tests (playwright-core, the MCP SDK).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
# The test helpers it borrows load node:test, whose empty report is dropped.
node bench/idle/bench.mjs "${1:-3}" "${2:-10000}" "$PWD/build/mcp-ai-tovik" | grep -v -e '^TAP version' -e '^1\.\.0$' -e '^# '
exit "${PIPESTATUS[0]}"

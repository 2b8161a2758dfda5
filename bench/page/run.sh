#!/usr/bin/env bash
# Page load: in headless Chromium, the time from navigation to the rendered
# summary of a waiting request, cold (a fresh browser profile) and warm
# (the same profile again), and the requests and bytes of each load, for a
# small and a 200 KB summary; beside each, measured in the same run, a floor
# page that only draws the same summary with one script, and the ratios.
#
#   bench/page/run.sh [runs]        (default 9; the median is reported)
#
# Needs Debian's chromium (scripts/install-deps.sh --bench) and the npm
# packages of the tests (playwright-core, the MCP SDK).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
[ -x /usr/bin/chromium ] || { echo "run.sh: /usr/bin/chromium is needed (scripts/install-deps.sh --bench)" >&2; exit 1; }
# The test helpers it borrows load node:test, whose empty report is dropped.
node bench/page/bench.mjs "${1:-9}" "$PWD/build/mcp-ai-tovik" | grep -v -e '^TAP version' -e '^1\.\.0$' -e '^# '
exit "${PIPESTATUS[0]}"

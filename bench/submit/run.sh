#!/usr/bin/env bash
# Page submit to the reply line: in headless Chromium, the time from the
# click on the feedback page's submit button to the tools/call reply on the
# program's standard output, against a floor page on the same server that
# sends one WebSocket message on its click; both in one browser, in turns.
#
#   bench/submit/run.sh [rounds]      (default 100 each side; p50 and p99)
#
# Needs Debian's chromium (scripts/install-deps.sh --bench) and the npm
# packages of the tests (playwright-core).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
export TOVIK_BIN="$PWD/build/mcp-ai-tovik"
# The test helpers it borrows load node:test, whose empty report is dropped.
node bench/submit/bench.mjs "${1:-100}" | grep -v -e '^TAP version' -e '^1\.\.0$' -e '^# '
exit "${PIPESTATUS[0]}"

#!/usr/bin/env bash
# A long Markdown paragraph: in headless Chromium, the time from navigation
# to the summary's first drawn element and to the end of its drawing, for
# one paragraph of short lines of 64, 128, 256 and 512 KB and 5 MB, against
# a floor page that draws the same summary whole with the same libraries.
# Goal: the summary appears within 2 s for any size.
#
#   bench/summary/run.sh [rounds]      (default 3; medians)
#
# Needs Debian's chromium (scripts/install-deps.sh --bench) and the npm
# packages of the tests (playwright-core, the MCP SDK).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
# The test helpers it borrows load node:test, whose empty report is dropped.
node bench/summary/bench.mjs "${1:-3}" "$PWD/build/mcp-ai-tovik" | grep -v -e '^TAP version' -e '^1\.\.0$' -e '^# '
exit "${PIPESTATUS[0]}"

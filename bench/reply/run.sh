#!/usr/bin/env bash
# Answer latency: time from the answer's POST /api/submit-feedback to the
# JSON-RPC reply line on standard output, for a text-only answer; then for
# answers with one picture each, the pictures named after the rounds (for
# example the clean and the noisy photo of bench/compress/run.sh, in that
# order, to compare the two).
# Usage: bench/reply/run.sh [rounds [picture...]]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
exec node --experimental-websocket --no-warnings bench/reply/bench.mjs "${1:-200}" "$PWD/build/mcp-ai-tovik" "${@:2}"

#!/usr/bin/env bash
# Answer latency: time from the answer's POST /api/submit-feedback to the
# JSON-RPC reply line on standard output, for a text-only answer.
# Usage: bench/reply/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
exec node bench/reply/bench.mjs "${1:-200}" "$PWD/build/mcp-ai-tovik"

#!/usr/bin/env bash
# Long-line benchmark: one JSON-RPC line of 16, 32 and 64 MB on the
# server's standard input, time to its answer, and whether the time grows
# linearly with the length. Usage: bench/stdin_lines/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
exec node bench/stdin_lines/bench.mjs build/mcp-ai-tovik "${1:-3}"

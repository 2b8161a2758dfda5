#!/usr/bin/env bash
# Long-line benchmark, both editions: one JSON-RPC line of 16, 32 and 64 MB on
# `server` and of 2, 4 and 8 MB on `copilot-server`, time to its answer, and
# whether the time grows linearly with the length. Usage: bench/stdin_lines/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
exec node bench/stdin_lines/bench.mjs build/mcp-ai-tovik "${1:-3}"

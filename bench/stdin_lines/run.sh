#!/usr/bin/env bash
# Long-line benchmark, both editions: one JSON-RPC line of 16, 32 and 64 MB on
# `server` and of 2, 4 and 8 MB on `copilot-server`, time to its answer
# beside a static C program reading the same line, whether the time grows
# linearly with the length, and the server's peak memory for a 32 MB line
# of each JSON shape. Usage: bench/stdin_lines/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
. bench/out_dir.sh
OUT=$(bench_out stdin_lines)
FLOOR=$OUT/floor
if [ ! -x "$FLOOR" ] || [ bench/startup/floor.c -nt "$FLOOR" ]; then
  cc -O2 -static -o "$FLOOR" bench/startup/floor.c
fi
exec node bench/stdin_lines/bench.mjs build/mcp-ai-tovik "${1:-3}" "$FLOOR"

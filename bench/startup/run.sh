#!/usr/bin/env bash
# Start-up benchmark: time from process start to the `initialize` reply and
# peak memory of `mcp-ai-tovik server`, side by side with a reference MCP
# server from the npm registry, and against the exec floor (a static C
# program that reads one line and writes one). Usage: bench/startup/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-40}
[ -x build/mcp-ai-tovik ] || scripts/build.sh
REF_DIR=bench/out/startup-ref
if [ ! -d "$REF_DIR/node_modules/@modelcontextprotocol/server-filesystem" ]; then
  mkdir -p "$REF_DIR"
  (cd "$REF_DIR" && npm init -y >/dev/null && npm install --no-audit --no-fund --loglevel=error @modelcontextprotocol/server-filesystem@2026.8.31)
fi
# The exec floor: a static C program that reads one line and writes one.
FLOOR=bench/out/startup-floor
if [ ! -x "$FLOOR" ] || [ bench/startup/floor.c -nt "$FLOOR" ]; then
  mkdir -p bench/out
  cc -O2 -static -o "$FLOOR" bench/startup/floor.c
fi
exec node bench/startup/bench.mjs "$RUNS" build/mcp-ai-tovik "$REF_DIR/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js" "$FLOOR"

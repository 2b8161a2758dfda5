#!/usr/bin/env bash
# Copilot CLI edition, terminal path, with a scripted terminal and its port
# file in place: time from writing the tools/call line to the summary frame
# at the terminal, and from the answer frame to the reply line (text only).
# Usage: bench/copilot/run.sh [calls]
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
exec node bench/copilot/bench.mjs "${1:-200}" "$PWD/build/mcp-ai-tovik"

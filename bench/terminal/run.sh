#!/usr/bin/env bash
# Terminal client benchmark: first screen, key-to-echo time and peak memory
# of `cli-feedback` in an 80x24 pty beside a tiny ncurses program and less,
# then the drawing time of a frame with a 5 MiB summary and the cost of a
# key as the draft grows.
# Needs python3, a C compiler and libncurses-dev (Debian).
# Usage: bench/terminal/run.sh [runs] [keys]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/out_dir.sh
OUT=$(bench_out terminal)
mkdir -p "$OUT"
cmake --build build -j 2 --target mcp-ai-tovik tovik_bench_terminal tovik_bench_draft >/dev/null
cc -O2 -o "$OUT/tiny_ncurses" bench/terminal/tiny_ncurses.c -lncursesw
seq -f 'line %03g of the reference text for less' 1 100 > "$OUT/lines.txt"
python3 bench/terminal/bench.py "$PWD/build/mcp-ai-tovik" "$OUT/tiny_ncurses" "$OUT/lines.txt" "${1:-15}" "${2:-40}"
echo
build/tovik_bench_terminal
echo
build/tovik_bench_draft

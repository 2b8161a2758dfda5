#!/usr/bin/env bash
# Line-mode client benchmark: the Markdown printer on a 1 MiB summary
# against md4c's own HTML renderer on the same text (goal: at most 2x its
# time), and a 100 KB paste into the line editor in a pty against `cat`
# (goal: the echo complete within 100 ms).
# Needs python3, a C compiler and libmd4c-html0-dev (scripts/install-deps.sh --bench).
# Usage: bench/markdown/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/out_dir.sh
OUT=$(bench_out markdown)
mkdir -p "$OUT"
RUNS="${1:-20}"
cmake --build build -j 2 --target mcp-ai-tovik tovik_bench_markdown >/dev/null
cc -O2 -o "$OUT/md4c_html_ref" bench/markdown/md4c_html_ref.c -lmd4c-html -lmd4c
python3 bench/markdown/make_summary.py > "$OUT/summary.md"
read -r ours ours_bytes < <(build/tovik_bench_markdown "$OUT/summary.md" "$RUNS")
read -r ref ref_bytes < <("$OUT/md4c_html_ref" "$OUT/summary.md" "$RUNS")
python3 - "$ours" "$ref" "$(stat -c %s "$OUT/summary.md")" "$ours_bytes" "$ref_bytes" <<'PY'
import sys
ours, ref, size, ob, rb = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
ratio = ours / ref
print(f"Markdown of {size} bytes, best of the runs")
print(f"  terminal printer   {ours:8.2f} ms  ({ob} bytes out)")
print(f"  md4c HTML (ref.)   {ref:8.2f} ms  ({rb} bytes out)")
print(f"  ratio {ratio:.2f}x, goal <= 2.00x: {'met' if ratio <= 2 else 'NOT met'}")
PY
echo
python3 bench/markdown/paste_bench.py "$PWD/build/mcp-ai-tovik" 5

#!/usr/bin/env bash
# Answer latency: time from the answer's POST /api/submit-feedback to the
# JSON-RPC reply line on standard output, for a text-only answer, in
# interleaved rounds with the floor (floor.c: one loopback round trip and
# one line on a pipe); then for answers with one picture each, and the
# memory an idle server holds after many picture answers against the same
# server after text answers only. The pictures are the files named after
# the rounds, else a clean and a noisy 12-megapixel photo made here with
# ImageMagick (kept outside the checkout, bench/out_dir.sh).
# Usage: bench/reply/run.sh [rounds [picture...]]
#   PICTURE_ANSWERS: picture answers before the memory figure (default 40)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/mcp-ai-tovik ] || scripts/build.sh
. bench/out_dir.sh
OUT=$(bench_out reply)
FLOOR=$OUT/floor
if [ ! -x "$FLOOR" ] || [ bench/reply/floor.c -nt "$FLOOR" ]; then
  cc -O2 -o "$FLOOR" bench/reply/floor.c
fi
pictures=("${@:2}")
if [ "${#pictures[@]}" = 0 ]; then
  clean=$OUT/photo-4000x3000.jpg
  noisy=$OUT/photo-4000x3000-noisy.jpg
  if [ ! -s "$clean" ]; then
    convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x3 -attenuate 0.15 +noise Gaussian -quality 92 "$clean"
  fi
  [ -s "$noisy" ] || convert "$clean" -attenuate 2.5 +noise Gaussian -quality 95 "$noisy"
  pictures=("$clean" "$noisy")
fi
exec node --experimental-websocket --no-warnings bench/reply/bench.mjs "${1:-200}" "$PWD/build/mcp-ai-tovik" "$FLOOR" "${pictures[@]}"

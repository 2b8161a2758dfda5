#!/usr/bin/env bash
# Static-file serving: our server against nginx serving the same bytes
# precompressed (gzip_static on, the file gzipped once at the level our
# embedded files are compressed at) and as identity, with sendfile and
# keep-alive, side by side on 127.0.0.1 with wrk, 1 and 64 connections.
#
#   bench/static/run.sh [BUILD_DIR]      (default: build)
#
# Our side is the program itself in its `test --web --timeout N` mode,
# serving the embedded file; nginx serves the same bytes from disk. Each
# cell is measured in ROUNDS paired rounds (ours, then nginx, then the
# other way round the next round), and the median of the rounds' ratios
# is the cell's figure: one long run per side puts a single ratio anywhere
# from 0.75 to 1.5 on a busy machine.
# Needs wrk and nginx (scripts/install-deps.sh --bench).
#
# Env: DURATION (seconds per run, default 1), ROUNDS (default 15), ASSET
# (the embedded file, as its path under /static/, default
# js/vendor/marked.min.js).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${1:-build}
DURATION=${DURATION:-1}
ROUNDS=${ROUNDS:-15}
ASSET=${ASSET:-js/vendor/marked.min.js}
# nginx gets as many workers as the program's runtime has threads.
THREADS=$(nproc); [ "$THREADS" -lt 2 ] && THREADS=2; [ "$THREADS" -gt 8 ] && THREADS=8
LEVEL=9  # our embedded files are compressed at the encoders' best level

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed (apt-get install $tool)" >&2; exit 1; }
done
cmake --build "$BUILD" --target mcp-ai-tovik >/dev/null
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/mcp-ai-tovik
FILE=$BUILD/frontend/static/$ASSET
[ -f "$FILE" ] || FILE=$ROOT/static/$ASSET
[ -f "$FILE" ] || { echo "run.sh: $ASSET is not an embedded file" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tovik-bench-static.XXXXXX")
cleanup() {
  [ -n "${OURS_PID:-}" ] && kill "$OURS_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])' 2>/dev/null ||
  node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
OUR_PORT=$(free_port)
NGX_PORT=$(free_port)
while [ "$NGX_PORT" = "$OUR_PORT" ]; do NGX_PORT=$(free_port); done

mkdir -p "$WORK/www/static/$(dirname "$ASSET")" "$WORK/tmp" "$WORK/bin"
cp "$FILE" "$WORK/www/static/$ASSET"
gzip -$LEVEL -n -c "$FILE" > "$WORK/www/static/$ASSET.gz"
# The test mode opens its page in the browser: not here.
printf '#!/bin/sh\nexit 0\n' > "$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
cat > "$WORK/nginx.conf" <<CONF
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  types { text/javascript js; text/css css; }
  gzip off;
  gzip_static on;
  gzip_vary on;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $WORK/www;
  }
}
CONF
chmod -R a+rX "$WORK"
nginx -c "$WORK/nginx.conf" -p "$WORK"

( cd "$WORK" && PATH="$WORK/bin:$PATH" MCP_WEB_HOST=127.0.0.1 MCP_WEB_PORT=$OUR_PORT \
    exec "$BIN" test --web --timeout $((DURATION * ROUNDS * 10 + 60)) >"$WORK/ours.log" 2>&1 ) &
OURS_PID=$!
# Every request carries the server's token (printed with the address).
TOKEN=""
for _ in $(seq 50); do
  TOKEN=$(grep -o 'token=[0-9a-f]*' "$WORK/ours.log" 2>/dev/null | head -n1 | cut -d= -f2 || true)
  [ -n "$TOKEN" ] && curl -sf -o /dev/null -H "Cookie: tovik_token_$OUR_PORT=$TOKEN" "http://127.0.0.1:$OUR_PORT/static/$ASSET" && break
  sleep 0.1
done
AUTH="Cookie: tovik_token_$OUR_PORT=$TOKEN"
kill -0 "$OURS_PID" 2>/dev/null || { echo "run.sh: our server did not start:" >&2; cat "$WORK/ours.log" >&2; exit 1; }

OURS_URL="http://127.0.0.1:$OUR_PORT/static/$ASSET"
NGX_URL="http://127.0.0.1:$NGX_PORT/static/$ASSET"
# Same bytes either way once decoded.
cmp <(curl -s -H "$AUTH" "$OURS_URL") "$FILE"
cmp <(curl -s -H "$AUTH" -H 'Accept-Encoding: gzip' "$OURS_URL" | gunzip) "$FILE"
cmp <(curl -s -H 'Accept-Encoding: gzip' "$NGX_URL" | gunzip) "$FILE"
OUR_SIZE=$(curl -s -H "$AUTH" -H 'Accept-Encoding: gzip' "$OURS_URL" | wc -c)
NGX_SIZE=$(curl -s -H 'Accept-Encoding: gzip' "$NGX_URL" | wc -c)

rps() {  # connections url [header]
  local threads=$(( $1 < 4 ? 1 : 4 ))
  wrk -t"$threads" -c"$1" -d"${DURATION}s" -H "$AUTH" ${3:+-H "$3"} "$2" | awk '/Requests\/sec/ {print $2}'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "file: $ASSET ($(wc -c < "$FILE") bytes; gzip: ours $OUR_SIZE, nginx $NGX_SIZE bytes), level $LEVEL, $THREADS threads/workers"
echo "$ROUNDS paired rounds of ${DURATION}s per side and cell, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reference: nginx, gzip_static on (precompressed once), sendfile, keep-alive; goal: median ratio >= 1.00 in every cell"
printf '%-10s %-12s %14s %14s %8s %13s %6s\n' encoding connections "ours req/s" "nginx req/s" ratio "ratio range" "goal"
for enc in gzip identity; do
  header=""
  [ "$enc" = gzip ] && header="Accept-Encoding: gzip"
  for c in 1 64; do
    : > "$WORK/ours.txt"; : > "$WORK/ngx.txt"; : > "$WORK/ratio.txt"
    for r in $(seq "$ROUNDS"); do
      if [ $((r % 2)) = 1 ]; then
        ours=$(rps "$c" "$OURS_URL" "$header"); ngx=$(rps "$c" "$NGX_URL" "$header")
      else
        ngx=$(rps "$c" "$NGX_URL" "$header"); ours=$(rps "$c" "$OURS_URL" "$header")
      fi
      echo "$ours" >> "$WORK/ours.txt"; echo "$ngx" >> "$WORK/ngx.txt"
      awk -v a="$ours" -v b="$ngx" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/ratio.txt"
    done
    ours=$(median < "$WORK/ours.txt"); ngx=$(median < "$WORK/ngx.txt")
    ratio=$(median < "$WORK/ratio.txt" | awk '{ printf "%.2f", $1 }')
    range=$(sort -g "$WORK/ratio.txt" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')
    met=no; awk -v r="$ratio" 'BEGIN { exit !(r >= 1.0) }' && met=yes
    printf '%-10s %-12s %14.0f %14.0f %8s %13s %6s\n' "$enc" "$c" "$ours" "$ngx" "$ratio" "$range" "$met"
  done
done

# Sourced by the benchmarks' run.sh: `bench_out NAME` prints (and makes) the
# folder a benchmark keeps its built references and inputs in, outside the
# checkout: $TOVIK_BENCH_OUT/NAME, by default under the user's cache folder.
bench_out() {
  local dir="${TOVIK_BENCH_OUT:-${XDG_CACHE_HOME:-$HOME/.cache}/mcp-ai-tovik-bench}/$1"
  mkdir -p "$dir"
  printf '%s\n' "$dir"
}

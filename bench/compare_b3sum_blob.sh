#!/usr/bin/env bash
# Puts the blob store's add of one 1 GiB file (hash and outboard, every core)
# beside `b3sum` with all its threads and with one thread, on the same file
# (in the page cache for every run).
# Arguments after the build folder go to the benchmark.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-5}
file=$(mktemp /tmp/holvan-blob-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null

best() {  # best wall time of $runs runs of the command
  local t b=""
  for _ in $(seq "$runs"); do
    t=$( { /usr/bin/time -f %e "$@" >/dev/null; } 2>&1 )
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}
all=$(best b3sum "$file")
one=$(best b3sum --num-threads 1 "$file")
echo "b3sum, all threads: ${all}s ($(awk "BEGIN{printf \"%.0f\", 1024/$all}") MiB/s)"
echo "b3sum, one thread:  ${one}s ($(awk "BEGIN{printf \"%.0f\", 1024/$one}") MiB/s)"
HOLVAN_BENCH_FILE="$file" "$build/bench/bench_blob" --benchmark_filter='AddFile|HashFileOneThread' \
  --benchmark_counters_tabular=true "${@:2}"

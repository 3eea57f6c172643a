#!/usr/bin/env bash
# Hashes one 1 GiB file with `b3sum --num-threads 1` and with the daemon's file
# hashing (bench_store's BM_HashFile1GiB does the same work in-process).
# Arguments after the build folder go to the benchmark.
set -euo pipefail
build=${1:-build}
file=$(mktemp /tmp/holvan-b3-XXXXXX)
trap 'rm -f "$file"' EXIT
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null
b3=$( { /usr/bin/time -f %e b3sum --num-threads 1 "$file" >/dev/null; } 2>&1 )
echo "b3sum --num-threads 1: ${b3}s for 1 GiB ($(awk "BEGIN{printf \"%.0f\", 1024/$b3}") MiB/s)"
"$build/bench/bench_store" --benchmark_filter=HashFile1GiB "${@:2}"

#!/usr/bin/env bash
# Source coverage of each fuzz target over its corpus: the lines of the
# decoders the target includes (the .cpp beside each project header it names,
# or the files a "// Decoders in: a.cpp b.cpp" line of the target names where
# a header's code lives elsewhere) that the corpus reaches.
#
#   fuzz/coverage.sh COVERAGE_BUILD [CORPUS_DIR]
#
# COVERAGE_BUILD holds targets built with HOLVAN_FUZZ_COVERAGE; CORPUS_DIR
# (the fuzz build's grown corpus) is read beside fuzz/corpus when given.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { echo "usage: fuzz/coverage.sh COVERAGE_BUILD [CORPUS_DIR]" >&2; exit 2; }
build=$1
grown=${2:-}
out="$build/coverage"
mkdir -p "$out"

# The source file of a project header, or nothing for a fuzz-local or test helper.
source_of() {
  local header=$1 stem=${1%.hpp}
  for root in holvan-core/src holvan-lab/src holvan-node/src; do
    [[ -f $root/$stem.cpp ]] && { echo "$root/$stem.cpp"; return 0; }
  done
  return 0
}

printf '%-22s %8s %6s %14s %7s  %s\n' target inputs files lines covered decoders
for program in "$build"/fuzz/fuzz_*; do
  [[ -f $program && -x $program ]] || continue
  name=$(basename "$program")
  sources=()
  while read -r header; do
    s=$(source_of "$header")
    [[ -n $s ]] && sources+=("$s")
  done < <(grep -oE '^#include "[^"]+"' "fuzz/$name.cpp" | sed -E 's/#include "(.*)"/\1/')
  named=$(sed -nE 's#^// Decoders in: (.*)$#\1#p' "fuzz/$name.cpp")
  if [[ -n $named ]]; then
    sources=()
    for f in $named; do
      s=$(source_of "${f%.cpp}.hpp")
      [[ -n $s ]] || { echo "fuzz/$name.cpp names $f, which is no source file" >&2; exit 1; }
      sources+=("$s")
    done
  fi
  corpora=()
  [[ -d fuzz/corpus/$name ]] && corpora+=("fuzz/corpus/$name")
  [[ -n $grown && -d $grown/$name ]] && corpora+=("$grown/$name")
  inputs=0
  for c in "${corpora[@]}"; do inputs=$((inputs + $(find "$c" -type f | wc -l))); done
  if ((${#sources[@]} == 0 || ${#corpora[@]} == 0)); then
    printf '%-22s %8s %6s %14s %7s  %s\n' "$name" "$inputs" 0 - - "(no decoder file or no corpus)"
    continue
  fi
  rm -f "$out/$name".prof*
  LLVM_PROFILE_FILE="$out/$name.profraw" "$program" -runs=0 "${corpora[@]}" >"$out/$name.log" 2>&1 || {
    echo "$name failed over its corpus (see $out/$name.log)" >&2; exit 1; }
  llvm-profdata merge -sparse "$out/$name.profraw" -o "$out/$name.profdata"
  # Rows: file, regions, missed, cover, functions, missed, executed, lines, missed lines, ...
  # (the report's own file filter misses paths the compiler cache made relative).
  read -r lines missed < <(llvm-cov report "$program" -instr-profile="$out/$name.profdata" |
    awk -v list="${sources[*]}" 'BEGIN { n = split(list, want, " ") }
      { for (i = 1; i <= n; i++) if (length($1) >= length(want[i]) &&
          substr($1, length($1) - length(want[i]) + 1) == want[i]) { l += $8; m += $9 } }
      END { print l + 0, m + 0 }')
  cover=$(awk -v l="$lines" -v m="$missed" 'BEGIN { if (l > 0) printf "%.1f%%", 100 * (l - m) / l; else print "-" }')
  names=$(printf '%s\n' "${sources[@]}" | sed -E 's#^holvan-[a-z]+/src/##' | paste -sd' ')
  printf '%-22s %8s %6s %14s %7s  %s\n' "$name" "$inputs" "${#sources[@]}" "$((lines - missed))/$lines" "$cover" "$names"
done

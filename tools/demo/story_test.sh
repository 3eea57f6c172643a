#!/usr/bin/env bash
# The demo's story checked as a reader sees it: its steps in order, each with
# its result lines, and between them only raw events and lines that fold
# other events into a count by kind (the count the sum of its kinds). The
# teammates' comings and goings show no step's result: they are folded,
# never shown raw. On a failure the demo's whole output is shown.
#
#   tools/demo/story_test.sh [the demo's arguments]
set -euo pipefail

# What the demo starts ends with this test however it ends (a harness's
# SIGKILL runs no trap): the build's test watcher kills every process that
# carries this run's mark once this shell is gone. It is started unmarked.
build="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build"
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do [[ ${args[i]} != --build ]] || build=${args[i + 1]}; done
if [[ -x $build/tools/test_watch/holvan-test-watch ]]; then
  mark="TEST_PROCESS_MARK=$$-$SRANDOM$SRANDOM"
  env -u TEST_PROCESS_MARK "$build/tools/test_watch/holvan-test-watch" $$ "$mark"
  export "${mark?}"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$(dirname "${BASH_SOURCE[0]}")/demo.sh" "$@" >"$out" || status=$?
if ((status != 0)); then
  cat "$out"
  exit "$status"
fi

sed 's/\x1b\[[0-9;]*m//g' "$out" | awk '
  function bad(why) { printf "story: line %d: %s: %s\n", NR, why, $0 > "/dev/stderr"; failed = 1 }
  /^ ?[0-9]+\. / {
    if ($1 + 0 != step + 1) bad("step " ($1 + 0) " after step " step)
    if (step && !results) bad("step " step " has no result line")
    step = $1 + 0; results = 0; next
  }
  step == 0 || done { next }
  /^    → / { results++; next }
  /^        [a-z]+ *│ [{]/ { if ($0 ~ /"event":"teammate"/) bad("a teammate event is shown raw"); next }
  /^        … [0-9]+ (more )?events?: / {
    text = $0; sub(/^[^:]*: /, "", text)
    kinds = split(text, kind, ", "); sum = 0
    for (i = 1; i <= kinds; i++) { split(kind[i], part, " "); sum += part[1]; if (part[2] == "teammate") folded_teammates = 1 }
    if (sum != $2 + 0) bad("the kinds add up to " sum)
    next
  }
  /^The story is done\.$/ { if (!results) bad("step " step " has no result line"); done = 1; next }
  /^$/ { next }
  { bad("neither a step, a result nor an event") }
  END {
    if (!done) bad("the story did not end")
    if (!folded_teammates) bad("no teammate event was folded")
    exit failed
  }' || { cat "$out"; exit 1; }

# Set-up, build, tests, benchmarks and fuzzing. `make test` and `make run` do
# everything a fresh Debian machine needs, installing what is missing.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
# Fuzzing time: FUZZ_BUDGET seconds in all, shared evenly by the targets
# built; FUZZ_SECONDS, when given, is the time of each target instead.
# An input that runs past 30 s counts as a hang and fails the run; what a
# target finds is kept as $(FUZZ_BUILD)/<target>-crash-… (or -timeout-…).
FUZZ_BUDGET ?= 600
FUZZ_SECONDS ?=
# `make fuzz-long`: the campaign, FUZZ_LONG_BUDGET seconds shared the same way.
FUZZ_LONG_BUDGET ?= 3600
JOBS        ?= $(shell nproc)
SHELL       := /bin/bash
CMAKE_FLAGS ?=

.PHONY: deps build test test-asan test-release run standins demo bench bench-report fuzz fuzz-long fuzz-coverage soak lossy team-long approve-long scale clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVAN_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLVAN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

test: test-release test-asan

# The programs the README's sessions use, and nothing else: a first run need
# not wait for the tests.
PROGRAMS := holvand fake-vnt-server holvan-relay fake-sorel

run: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@$(BUILD)/holvan-node/holvand run

# The stand-in service and the relay on their fixed ports, in the foreground,
# with the stand-in apps the sessions by hand use.
standins: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS) fake-cadra fake-imara
	@tools/standins.sh --build $(BUILD)

# The guided story of three teammates over the real programs, on free ports
# in temporary homes; Ctrl-C stops it. DEMO_FLAGS: --once, --quick, --limit S.
DEMO_PROGRAMS := $(PROGRAMS) fake-cadra fake-imara
DEMO_FLAGS  ?=
demo: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_PROGRAMS)
	@tools/demo/demo.sh --build $(BUILD) $(DEMO_FLAGS)

bench: build
	@set -e; for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

# Every benchmark beside its comparison, one table: measure, ours, the
# comparison, their ratio and the goal (bench/report.py holds the rows).
# BENCH_MIN_TIME shortens the benchmarks that do not fix their iterations;
# BENCH_ONLY=bench_a,bench_b runs those programs alone; a program that runs
# past BENCH_TIMEOUT seconds is ended. The figures, the table and each
# program's output are kept in $(BUILD)/bench-report/.
BENCH_MIN_TIME ?=
BENCH_ONLY     ?=
BENCH_TIMEOUT  ?= 3600
bench-report: deps $(BUILD)/build.ninja
	@python3 bench/report.py --build $(BUILD) --jobs $(JOBS) --timeout $(BENCH_TIMEOUT) $(if $(BENCH_MIN_TIME),--min-time $(BENCH_MIN_TIME)) \
	  $(if $(BENCH_ONLY),--only $(BENCH_ONLY))

fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DHOLVAN_FUZZ=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; targets=(); for f in $(FUZZ_BUILD)/fuzz/fuzz_*; do if [ -f "$$f" ] && [ -x "$$f" ]; then targets+=("$$f"); fi; done; \
	  [ $${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }; \
	  seconds="$(FUZZ_SECONDS)"; [ -n "$$seconds" ] || seconds=$$(( $(FUZZ_BUDGET) / $${#targets[@]} )); \
	  [ "$$seconds" -ge 1 ] || seconds=1; \
	  echo "== $${#targets[@]} targets, $${seconds}s each"; \
	  for f in "$${targets[@]}"; do name=$$(basename $$f); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; corpus=$(FUZZ_BUILD)/corpus/$$name; \
	  [ -d fuzz/corpus/$$name ] && cp -n fuzz/corpus/$$name/* $$corpus/ 2>/dev/null || true; \
	  echo "== $$name ($${seconds}s)"; \
	  if ! "$$f" -max_total_time=$$seconds -timeout=30 -artifact_prefix=$(FUZZ_BUILD)/$$name- $$corpus >$(FUZZ_BUILD)/$$name.log 2>&1; then \
	    tail -n 60 $(FUZZ_BUILD)/$$name.log; exit 1; fi; tail -n 1 $(FUZZ_BUILD)/$$name.log; done

fuzz-long:
	@$(MAKE) --no-print-directory fuzz FUZZ_BUDGET=$(FUZZ_LONG_BUDGET)

# Each target's line coverage of the decoders it includes, over the kept
# corpus and what `make fuzz` has grown in $(FUZZ_BUILD)/corpus.
fuzz-coverage:
	@bash scripts/install-deps.sh llvm
	@cmake -S . -B $(FUZZ_BUILD)-coverage -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DHOLVAN_FUZZ=ON -DHOLVAN_FUZZ_COVERAGE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD)-coverage -j $(JOBS)
	@fuzz/coverage.sh $(FUZZ_BUILD)-coverage $(FUZZ_BUILD)/corpus

# The crash soak at length (`make test` runs it briefly): SOAK_ROUNDS rounds,
# one kill each, during edits, bring-ins, joins, approvals and fetches of
# originals; its last lines give the kills and the catch-ups over their 2 s
# goal by kind. SOAK_SEED repeats a run.
SOAK_ROUNDS ?= 1000
SOAK_SEED   ?=
soak: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target holvan-node-tests $(PROGRAMS)
	@HOLVAN_SOAK_ROUNDS=$(SOAK_ROUNDS) HOLVAN_SOAK_SEED=$(SOAK_SEED) \
	  $(BUILD)/holvan-node/holvan-node-tests --gtest_filter='CrashSoak.KillsDuringEditsBringInsJoinsApprovalsAndFetches'

# The long lossy-link run (`make test` runs a short one): a 10,000-item join
# and 50 edits through 5 % loss and 50 ms delay each way, with a 30 s cut
# of the link among them; it prints its times and the link's counts.
lossy: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target holvan-node-tests
	@HOLVAN_LOSSY_LONG=1 $(BUILD)/holvan-node/holvan-node-tests --gtest_filter='LossyLinkLongRun.*'

# Eight teammates through the relay, each editing twice a second, for
# TEAM_SECONDS (`make test` runs four for 20 s): versions per edit, store growth and
# the CPU an edit costs at the start and the end of the run.
TEAM_SECONDS ?= 180
team-long: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target holvan-node-tests $(PROGRAMS)
	@HOLVAN_TEAM_SECONDS=$(TEAM_SECONDS) $(BUILD)/holvan-node/holvan-node-tests \
	  --gtest_filter='TeamEditsEndToEnd.EightDaemonsThroughTheRelayTwoEditsASecondEach'

# The four-member approval team (holvan-node/tests/approve/approve_team_e2e_test.cpp)
# for APPROVE_SECONDS, a decision every APPROVE_DECIDE_S, a daemon killed every
# APPROVE_KILL_S (0: none): CPU per daemon and the time of a review report,
# the first and the last five minutes.
APPROVE_SECONDS ?= 1800
APPROVE_DECIDE_S ?= 8
APPROVE_KILL_S ?= 0
approve-long: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target holvan-node-tests $(PROGRAMS)
	@HOLVAN_APPROVE_TEAM_SECONDS=$(APPROVE_SECONDS) HOLVAN_APPROVE_TEAM_DECIDE_S=$(APPROVE_DECIDE_S) \
	  HOLVAN_APPROVE_TEAM_KILL_S=$(APPROVE_KILL_S) $(BUILD)/holvan-node/holvan-node-tests \
	  --gtest_filter='ApproveTeamEndToEnd.*'

# One daemon at scale (bench/bench_scale.cpp): 100 projects of 10,000 items
# and 5 teammates, its start-up, memory and SCALE_IDLE_SECONDS of idle, once
# with a short history and once with a long one. SCALE_PROJECTS, SCALE_ITEMS
# and SCALE_TEAMMATES make it smaller for trying.
SCALE_IDLE_SECONDS ?= 600
SCALE_PROJECTS     ?= 100
SCALE_ITEMS        ?= 10000
SCALE_TEAMMATES    ?= 5
scale: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target bench_scale
	@SCALE_IDLE_SECONDS=$(SCALE_IDLE_SECONDS) SCALE_PROJECTS=$(SCALE_PROJECTS) SCALE_ITEMS=$(SCALE_ITEMS) \
	  SCALE_TEAMMATES=$(SCALE_TEAMMATES) $(BUILD)/bench/bench_scale

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(FUZZ_BUILD)-coverage

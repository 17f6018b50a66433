# The two commands of the project: `make run` and `make test`. Both set the machine up first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Line tables only: enough for backtraces, far cheaper to compile than full debug information.
OPT_FLAGS  ?= -O2 -g1 -DNDEBUG
# Precompiled headers stay cacheable.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# A header's hash is kept by its inode, size and times: the compiles of a run (and of later
# clones) hash each system header once instead of once per source that includes it.
export CCACHE_INODECACHE := true

.PHONY: all setup configure build asan-build run test test-cpp run-cpp test-asan run-asan typecheck test-vitest test-ui test-e2e run-e2e bench fuzz clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(OPT_FLAGS)" $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program and what it links: the test executables are for `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target uvo-rudi
	@$(BUILD)/uvo-rudi $(ARGS)

# Two test processes more than cores: the release shards wait on servers and timers much of the
# time (on two cores, three processes kept them 74% busy, four 82%).
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
test-cpp: build
	@$(MAKE) --no-print-directory run-cpp

run-cpp:
	@ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

# The C++ test executables again under AddressSanitizer and UndefinedBehaviorSanitizer, unoptimised
# with line tables only: the sanitizers' backtraces name files and lines, and full debug information
# would make the objects and the links far heavier. (-Og for the libraries halves the tests' CPU
# time, but clang then takes twice as long to compile them, more than a run of the tests saves;
# only the hottest templates and the key derivation are optimised, see CMakeLists.txt.)
ASAN_DEBUG_FLAGS ?= -g1
# Compiled by clang: at -O0 its front end takes far less time than GCC's over the same sources, and
# the optimised tree keeps GCC, so each run of `make test` builds the code with both compilers.
ASAN_CXX ?= clang++-16
ASAN_CC  ?= clang-16
# A tree configured for another compiler starts afresh: CMake would drop its cache, and with it the
# options given here, for one run.
asan-build: setup
	@cached=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(ASAN_BUILD)/CMakeCache.txt 2>/dev/null); \
	  if [ -n "$$cached" ] && [ "$$(command -v $$cached)" != "$$(command -v $(ASAN_CXX))" ]; then \
	    rm -rf $(ASAN_BUILD)/CMakeCache.txt $(ASAN_BUILD)/CMakeFiles; fi
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUVO_SANITIZE=ON -DUVO_TESTS_ONLY=ON \
	  -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DCMAKE_C_COMPILER=$(ASAN_CC) \
	  "-DCMAKE_CXX_FLAGS_DEBUG=$(ASAN_DEBUG_FLAGS)" "-DCMAKE_C_FLAGS_DEBUG=$(ASAN_DEBUG_FLAGS)" >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Under the sanitizers the shards are mostly busy: one process more than cores.
ASAN_CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
test-asan: asan-build
	@$(MAKE) --no-print-directory run-asan

run-asan:
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(ASAN_CTEST_JOBS) -L unit

# The front end's type check and unit tests (vitest).
typecheck: setup
	@cd ui && npx vue-tsc --noEmit

test-vitest: setup
	@cd ui && npx vitest run

test-ui: typecheck test-vitest

# The page in Debian's Chromium against the real back end in browser mode. Each file runs its
# own back end and browser, several processes busy at once, and a journey spends much of its time
# waiting on the page and the back end: three files more than half the cores, at most four, so
# journeys that wait on timers are not starved. On two cores, three files left the cores a fifth
# idle once the sanitizer tests had ended; four keep them busy to the end.
E2E_JOBS   ?= $(shell n=$$(( $(JOBS) / 2 + 3 )); [ $$n -gt 4 ] && n=4; echo $$n)
# The files whose journeys take longest go first (node starts the files in the order given): one
# of them started last would keep the run going with the other processes done.
E2E_LONG   := batch analysis tree lsp-restarts remote-large sync terminal mcp remote-tools lsp-info remote-slow-sftp
E2E_ALL     = $(patsubst ui/%,%,$(sort $(wildcard ui/e2e/*.test.mjs)))
E2E_FIRST   = $(filter $(E2E_ALL),$(addprefix e2e/,$(addsuffix .test.mjs,$(E2E_LONG))))
E2E_FILES   = $(E2E_FIRST) $(filter-out $(E2E_FIRST),$(E2E_ALL))
# A journey that hangs fails after five minutes (the longest take about one on two cores).
test-e2e: build
	@$(MAKE) --no-print-directory run-e2e

run-e2e:
	@cd ui && UVO_BINARY=$(abspath $(BUILD))/uvo-rudi node --test --test-concurrency=$(E2E_JOBS) --test-timeout=300000 $(E2E_FILES)

# Run one after another, the phases left two cores idle a seventh of the time (the release
# shards and the journeys wait on servers and timers, and each phase ends on its slowest
# process), so what does not need another's result runs beside it: the release tests beside the
# sanitizer tree's build and the front end's checks, then the sanitizer tests beside the
# journeys. Each target's output is printed whole when it ends.
test: build
	@$(MAKE) --no-print-directory --output-sync=target -j3 run-cpp asan-build test-ui
	@$(MAKE) --no-print-directory --output-sync=target -j2 run-asan run-e2e

bench: build
	@scripts/bench.sh $(BUILD) $(BENCH)

# libFuzzer targets (fuzz/), built with clang; FUZZ_SECONDS per target, FUZZ_WORKERS processes.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
fuzz: setup
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

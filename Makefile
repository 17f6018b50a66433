# The two commands of the project: `make run` and `make test`. Both set the machine up first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup configure build run test test-cpp test-asan bench clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/uvo-rudi $(ARGS)

test-cpp: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The C++ test executables again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUVO_SANITIZE=ON -DUVO_TESTS_ONLY=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

test: test-cpp test-asan

bench: build
	@scripts/bench.sh $(BUILD) $(BENCH)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

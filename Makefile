# The two commands the README names are `make test` and `make demo`; the rest serve CI and
# development.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: test demo deps build sanitize san-build tsan fuzz bench clean

# Optimised, with line tables only: full debug information would make the build a third slower.
BUILD_CONFIG = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(BUILD_CONFIG) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The main job on loopback: a bootstrap node and three peers through the engine host (corvane demo).
# Builds only the tool and the library it loads.
demo: deps
	@cmake -S . -B $(BUILD) -G Ninja $(BUILD_CONFIG) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target corvane
	@$(BUILD)/src/cli/corvane demo

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer (any report fails; the netlab
# runs, timing-bound real processes, only in `make test`), then every
# fuzz target for FUZZ_SECONDS each. One clang build serves both: the library is compiled once with
# the sanitizers and the fuzzer's coverage instrumentation.
FUZZ_SECONDS ?= 15
SAN_BUILD = build-asan
SAN_CONFIG = -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined -DCORVANE_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

sanitize: san-build
	@cd $(SAN_BUILD) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE "nosan|netlab" $(CTEST_ARGS)
	@scripts/run-fuzz $(SAN_BUILD) $(FUZZ_SECONDS)

fuzz: san-build
	@scripts/run-fuzz $(SAN_BUILD) $(FUZZ_SECONDS)

san-build: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja $(SAN_CONFIG) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)

# Tests that run the network thread against the engine thread, under ThreadSanitizer.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target thread_tests
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads $(CTEST_ARGS)

bench:
	@scripts/install-deps --bench
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF >/dev/null
	@cmake --build build-release -j $(JOBS)
	@scripts/run-bench build-release

clean:
	rm -rf build build-asan build-tsan build-release

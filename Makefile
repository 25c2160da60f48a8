# make run   — install dependencies, build the application and its libraries only, start it
# make test  — install dependencies, build, run every test through CTest
# make build — install dependencies and build
# make test-sanitizers — the QUIC suites built with AddressSanitizer and UBSan, and run
BUILD ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

SAN_BUILD ?= build-sanitizers
# The QUIC test programs (the fuzz harness is built by clang with its own sanitizers).
SAN_TARGETS = $(shell grep -ho '^tolvane_test.[a-z0-9_]*' tests/quic/CMakeLists.txt tests/quic/*/CMakeLists.txt | cut -c14-)

.PHONY: all deps configure build test test-sanitizers run clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600 $(CTEST_ARGS)

test-sanitizers: deps
	@test -f $(SAN_BUILD)/build.ninja || cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_DESKTOP=OFF
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS)
	@cd $(SAN_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest -j $(JOBS) -L quic -E fuzz --output-on-failure --timeout 900

# Only what scripts/run starts (the `run_targets` target, see TOLVANE_RUN_PROGRAMS in CMakeLists.txt).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target run_targets
	@scripts/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

# make run   — install dependencies, build the application and its libraries only, start it
# make test  — install dependencies, build, run every test through CTest
# make build — install dependencies and build
# make test-sanitizers — the QUIC suites built with AddressSanitizer and UBSan, and run
# make fuzz SECONDS=N  — every fuzz harness of tests/fuzz for N seconds each (three at a time)
# make test-tsan      — the concurrent code's suites built with ThreadSanitizer, and run
# make bench-quic     — loopback bulk transfer, ngtcp2's example programs against quic-perf
# make bench-daemon   — tolvaned's time to READY and idle memory, with the relay fixture on loopback
# make bench-gateway  — the loopback gateway against nginx directly and through ssh -L
# make soak           — two tolvaned for SOAK_MINUTES (30) under traffic, network reports and link
#                       changes; their memory and live tasks must stay flat (not part of make test)
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run two per core: many of them mostly wait (on time-outs, relays, browsers, locks).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CTEST_ARGS ?=

SAN_BUILD ?= build-sanitizers
# The QUIC test programs (the fuzz harness is built by clang with its own sanitizers).
SAN_TARGETS = $(shell grep -ho '^tolvane_test.[a-z0-9_]*' tests/quic/CMakeLists.txt tests/quic/*/CMakeLists.txt | cut -c14-)

.PHONY: all deps configure build test test-sanitizers fuzz test-tsan bench-quic bench-gateway bench-daemon soak run clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 600 $(CTEST_ARGS)

test-sanitizers: deps
	@test -f $(SAN_BUILD)/build.ninja || cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_DESKTOP=OFF
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS)
	@cd $(SAN_BUILD) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest -j $(JOBS) -L quic -E fuzz --output-on-failure --timeout 900

SECONDS ?= 600
FUZZ_OUT ?= $(BUILD)/tests/fuzz
FUZZ_JOBS ?= 3
fuzz: deps
	@mkdir -p $(FUZZ_OUT)
	@ls -d tests/fuzz/*/ | xargs -n1 basename | xargs -P $(FUZZ_JOBS) -I{} sh -c \
		'tests/fuzz/run.sh "$(CURDIR)" {} "$(FUZZ_OUT)/{}" $(SECONDS) > "$(FUZZ_OUT)/{}.log" 2>&1 \
		 && echo "fuzz {}: $$(grep -o "cov: [0-9]*" "$(FUZZ_OUT)/{}.log" | tail -1), $$(grep number_of_executed_units "$(FUZZ_OUT)/{}.log" | grep -o "[0-9]*$$") runs" \
		 || { echo "fuzz {}: FAILED, see $(FUZZ_OUT)/{}.log"; exit 255; }'

TSAN_BUILD ?= build-tsan
# The QUIC driver, the runtime kit, the HTTP server and client, the desktop kit and the services.
TSAN_TARGETS = quic_asio_tests support_async_tests support_http_tests desktop_kit_tests tolvane_services_tests
# Throughput tests that cannot meet their time limit under ThreadSanitizer's slowdown.
TSAN_TOO_SLOW = ClientTest.Streams100MiBBothWaysWithBoundedMemory
test-tsan: deps
	@test -f $(TSAN_BUILD)/build.ninja || cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DTOLVANE_SANITIZE=thread -DTOLVANE_BUILD_DESKTOP=OFF \
		-DCMAKE_CXX_FLAGS=-Wno-tsan
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@for t in $(TSAN_TARGETS); do \
		exe=$$(find $(TSAN_BUILD)/tests -name $$t -type f -perm -u+x | head -1); \
		echo "tsan: $$t"; \
		(cd $$(dirname $$exe) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
			./$$t --gtest_brief=1 --gtest_filter=-$(TSAN_TOO_SLOW)) \
			|| { echo "tsan: $$t FAILED"; exit 1; }; \
	done

bench-quic: build
	@bench/quic/loopback.sh $(BUILD)

# Only what scripts/run starts (the `run_targets` target, see TOLVANE_RUN_PROGRAMS in CMakeLists.txt).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target run_targets
	@scripts/run $(BUILD)

bench-daemon: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolvaned relay_server
	@bench/daemon/daemon_bench.sh $(BUILD)/tools/tolvaned/tolvaned $(BUILD)/tests/fixtures/relay_server/relay_server

SOAK_MINUTES ?= 30
soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolvaned relay_server record_relay
	@tests/soak/daemon_soak.sh $(BUILD)/tools/tolvaned/tolvaned $(BUILD)/tests/fixtures/relay_server/relay_server \
		$(BUILD)/tests/fixtures/record_relay/record_relay $(BUILD)/soak $(SOAK_MINUTES)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD)

bench-gateway: configure
	@cmake --build $(BUILD) -j $(JOBS) --target bench_gateway
	@$(BUILD)/bench/gateway/bench_gateway

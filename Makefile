# The two everyday commands:
#   make run ARGS="-t both -m echo -i 10 -n 1000"   build the load-test program and run one echo
#                                                   round: 1000 messages over 10 connections
#   make test                                       build and run the tests
# make test SANITIZE=address builds and tests with AddressSanitizer and UBSan in build-address/;
# SANITIZE=thread with ThreadSanitizer in build-thread/. TEST_PROGRAMS="transport engine" builds
# and runs only those test programs (by folder).

SANITIZE ?=
JOBS ?= $(shell nproc)
# Most tests wait on sockets and threads: twice as many at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( 2 * $$(nproc) )))
TEST_PROGRAMS ?=
# A ctest regular expression of tests to leave out (CI's race pass leaves out the volume tests).
TEST_EXCLUDE ?=
BUILD_DIR := build$(if $(SANITIZE),-$(SANITIZE),)
CMAKE_FLAGS ?=
# The AddressSanitizer build is clang's and makes the libFuzzer targets too: the library compiled
# once serves the tests and the fuzzer.
ifeq ($(SANITIZE),address)
CONFIGURE := CC=clang CXX=clang++ cmake -DVRN_FUZZ=ON
DEPS_ENV := VRN_FUZZ_DEPS=1
else
CONFIGURE := cmake
DEPS_ENV :=
endif

.PHONY: all deps configure build test run bench fuzz clean

all: build

deps:
	@$(DEPS_ENV) bash .ci/deps.sh

$(BUILD_DIR)/build.ninja: | deps
	$(CONFIGURE) -S . -B $(BUILD_DIR) -G Ninja -DVRN_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

configure: deps
	$(CONFIGURE) -S . -B $(BUILD_DIR) -G Ninja -DVRN_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TEST_PROGRAMS),--target $(addprefix test_,$(TEST_PROGRAMS)))

test: build
	cd $(BUILD_DIR) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300 \
	  $(if $(TEST_PROGRAMS),-L '^($(subst $(eval) ,|,$(strip $(TEST_PROGRAMS))))$$') \
	  $(if $(TEST_EXCLUDE),-E '$(TEST_EXCLUDE)')

# The program alone (its three builds, or the one a checking build makes), not the tests.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target programs
	$(BUILD_DIR)/src/app/vrnLoadrun $(ARGS)

# Builds the AddressSanitizer build (its libFuzzer targets with it) and runs each target for
# FUZZ_SECONDS (the frame reader, the parser that faces every peer, for FUZZ_FRAME_SECONDS),
# FUZZ_JOBS of them at once.
FUZZ_SECONDS ?= 20
FUZZ_FRAME_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
fuzz:
	$(MAKE) build SANITIZE=address
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_FRAME_SECONDS=$(FUZZ_FRAME_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) bash .ci/fuzz.sh build-address

bench: build
	@if grep -q 'build bench/beast_echo' $(BUILD_DIR)/build.ninja; then cmake --build $(BUILD_DIR) -j $(JOBS) --target beast_echo; fi
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2; done
	$(BUILD_DIR)/bench/loadrun_vs_raw

clean:
	rm -rf build build-address build-thread

# Thin wrappers over scripts/install-deps.sh and CMake.
BUILD ?= build
BUILD_SAN ?= build-san
BUILD_TSAN ?= build-tsan
BUILD_CLANG ?= build-clang
# What the Clang build checks: the server program, every server library and the
# simulated platform (libraries found by their add_library lines, so new ones count).
PAREN := (
CLANG_TARGETS ?= dravo_server $(sort $(shell grep -rhoP 'add_library\$(PAREN)\K\w+(?= STATIC)' server platform/sim))
# And the test programs of every room whose tests reach into the service
# through a ...TestAccess struct (a friend of DravoService), and of every room
# whose code requires the service lock or is guarded by it (base, which
# declares it, has death tests that misuse it on purpose), so that the tests'
# calls and reads of guarded state are checked like the product's.
ACCESS_FILES := $(shell grep -rlP --include=*.h --include=*.cpp '^struct \w+TestAccess\b' server platform/sim)
ACCESS_ROOMS := $(sort $(dir $(patsubst %/,%,$(dir $(ACCESS_FILES)))))
LOCK_FILES := $(shell grep -rlP --include=*.h --exclude-dir=tests --exclude=service_lock.h 'DRAVO_(REQUIRES|GUARDED_BY)\(service_lock\)' server platform/sim)
LOCK_ROOMS := $(sort $(dir $(LOCK_FILES)))
CHECKED_ROOMS := $(sort $(ACCESS_ROOMS) $(LOCK_ROOMS))
ACCESS_CMAKE := $(wildcard $(addsuffix CMakeLists.txt,$(CHECKED_ROOMS)) $(addsuffix tests/CMakeLists.txt,$(CHECKED_ROOMS)))
CLANG_TEST_TARGETS ?= $(sort $(shell grep -hoP 'dravo_add_test\$(PAREN)\K\w+' $(ACCESS_CMAKE)))
EMPTY :=
SPACE := $(EMPTY) $(EMPTY)
CLANG_TEST_OBJECTS = ninja -C $(BUILD_CLANG) -t targets all | \
  grep -oP '^\S+/CMakeFiles/($(subst $(SPACE),|,$(strip $(CLANG_TEST_TARGETS))))\.dir/\S+\.o(?=:)'
JOBS ?= $(shell nproc)
# The crash sweeps on the real server mostly wait (each restore's presence
# check alone dials a stopped server for 3 s), a quarter of a processor each:
# they run two to a processor, after the rest.
SWEEP_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# A test that hangs is cut at its time-out, printed with its output and run
# once more, instead of holding its stage until CI gives up on the whole run.
# The longest unit test takes about a minute under the sanitizers, the longest
# sweep entry about 4 minutes.
CTEST = ctest --output-on-failure --repeat after-timeout:2 --test-dir
UNIT_TIMEOUT = --timeout 300
SWEEP_TIMEOUT = --timeout 900

.PHONY: deps build demo layers core-state test test-unit test-san test-tsan clang-check clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

# Product includes point down only; layers.txt says which room may include which.
layers:
	./scripts/check_layers.py

# No class of server/core keeps another object's pointer by reference
# (scripts/check_core_state.py says the rule).
core-state:
	./scripts/check_core_state.py

# Each run ends with the check that no program of its build tree is left
# running, whether the tests passed or not. The sanitizer stage runs the unit
# tests alone, so its tree builds only those. It compiles them -Og -g1 (README,
# "What it costs"): unoptimised, every header function each object uses was
# emitted in it with its own sanitizer records, and full debug information
# went into each of some 25 test programs; line tables keep file:line in the
# sanitizers' stack traces.
test: layers core-state build clang-check
	$(CTEST) $(BUILD) -j $(JOBS) $(UNIT_TIMEOUT) -LE sweep; rc=$$?; \
	  $(CTEST) $(BUILD) -j $(SWEEP_JOBS) $(SWEEP_TIMEOUT) -L sweep || rc=1; \
	  ./scripts/check-leftover-processes.sh $(BUILD) || rc=1; exit $$rc
	cmake -S . -B $(BUILD_SAN) -G Ninja -DDRAVO_SANITIZE=ON -DDRAVO_CUDA=OFF -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DDRAVO_UNIT_TESTS_ONLY=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	$(CTEST) $(BUILD_SAN) -j $(JOBS) $(UNIT_TIMEOUT) -LE e2e; rc=$$?; \
	  ./scripts/check-leftover-processes.sh $(BUILD_SAN) || rc=1; exit $$rc
	$(MAKE) --no-print-directory test-tsan

# The unit tests under ThreadSanitizer, in a tree of its own (it does not
# combine with AddressSanitizer), -O1, the last stage of `test`. A reported
# race fails the test. Every program of the tree links two pieces of
# server/base/tests: tsan_abseil_locks.cpp shows the sanitizer abseil's locks,
# which gRPC orders its threads with, and tsan_library_races.cpp leaves out
# only a race whose accesses were each made by a library the system built
# without the sanitizer (gRPC, gpr, abseil, protobuf, GoogleTest): the first
# frame of its stack, passing over the sanitizer's interceptors, other
# uninstrumented code, the headers of the C++ library, protobuf and GoogleTest
# and protoc's output, lies in that library's module or in gRPC's or abseil's
# headers. A race with any access of our own source is reported, even one made
# under a library's frames; scripts/tsan.supp names no library. The
# tests run without address-space randomisation, which some kernels set beyond
# what the sanitizer's memory layout allows. The in-process sweeps are left to
# the stages before: they run the threads of the unit tests, over thousands of
# damaged inputs, which ThreadSanitizer would make take longer than all the
# rest together. scripts/tsan_groups.py groups a run's reports by their
# stacks. First the stage runs each planted race (a test's thread with a task,
# and with a gRPC callback), each of which it must report under the same
# rules, or fail: a rule that hides the tests' own races would pass every run.
TSAN_RUN = TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp second_deadlock_stack=1" setarch $$(uname -m) -R
PLANTED_RACES = $(BUILD_TSAN)/server/base/dravo_planted_race
test-tsan:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DDRAVO_TSAN=ON -DDRAVO_CUDA=OFF -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DDRAVO_UNIT_TESTS_ONLY=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cmake --build $(BUILD_TSAN) --target dravo_planted_race
	races=$$($(TSAN_RUN) $(PLANTED_RACES) --gtest_list_tests | awk '/^[^ ]/ {s = $$1} /^  / {print s $$1}'); \
	  [ -n "$$races" ] || { echo "no planted race listed" >&2; exit 1; }; \
	  for race in $$races; do \
	    $(TSAN_RUN) $(PLANTED_RACES) --gtest_filter=$$race > $(BUILD_TSAN)/planted_race.log 2>&1; \
	    grep -q 'ThreadSanitizer: data race' $(BUILD_TSAN)/planted_race.log || \
	    { cat $(BUILD_TSAN)/planted_race.log; echo "the planted race $$race went unreported" >&2; exit 1; }; \
	  done
	$(TSAN_RUN) $(CTEST) $(BUILD_TSAN) -j $(JOBS) $(UNIT_TIMEOUT) -LE 'e2e|sweep'; rc=$$?; \
	  ./scripts/check-leftover-processes.sh $(BUILD_TSAN) || rc=1; exit $$rc

# Build only, no tests: Clang 14 checks the lock annotations (annotated_mutex.h).
# Nothing of it is ever run, so it is built without optimisation or debug
# information, and the test programs are compiled but not linked: from scratch
# 220 s at -j 8 without the compiler cache (load average 35 to 40; the drive
# and store test programs 22 s of it), 12 s with it warm, and a 233 MB tree.
clang-check: deps
	cmake -S . -B $(BUILD_CLANG) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DDRAVO_CUDA=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O0 -DNDEBUG" \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG"
	cmake --build $(BUILD_CLANG) -j $(JOBS) --target $(CLANG_TARGETS)
	objects=$$($(CLANG_TEST_OBJECTS)) && ninja -C $(BUILD_CLANG) -j $(JOBS) $$objects

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_CLANG)

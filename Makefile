# Thin wrappers over scripts/install-deps.sh and CMake.
BUILD ?= build
BUILD_SAN ?= build-san
BUILD_CLANG ?= build-clang
# What the Clang build checks: the server program, every server library and the
# simulated platform (libraries found by their add_library lines, so new ones count).
PAREN := (
CLANG_TARGETS ?= dravo_server $(sort $(shell grep -rhoP 'add_library\$(PAREN)\K\w+(?= STATIC)' server platform/sim))
JOBS ?= $(shell nproc)

.PHONY: deps build demo layers test test-unit test-san clang-check clean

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

# Each run ends with the check that no program of its build tree is left
# running, whether the tests passed or not.
test: layers build clang-check
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure; rc=$$?; \
	  ./scripts/check-leftover-processes.sh $(BUILD) || rc=1; exit $$rc
	cmake -S . -B $(BUILD_SAN) -G Ninja -DDRAVO_SANITIZE=ON -DDRAVO_CUDA=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) -j $(JOBS) --output-on-failure -LE e2e; rc=$$?; \
	  ./scripts/check-leftover-processes.sh $(BUILD_SAN) || rc=1; exit $$rc

# Build only, no tests: Clang 14 checks the lock annotations (annotated_mutex.h).
clang-check: deps
	cmake -S . -B $(BUILD_CLANG) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DDRAVO_CUDA=OFF -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety"
	cmake --build $(BUILD_CLANG) -j $(JOBS) --target $(CLANG_TARGETS)

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_CLANG)

# Thin wrappers over scripts/install-deps.sh and CMake.
BUILD ?= build
BUILD_SAN ?= build-san
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-unit test-san clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	cmake -S . -B $(BUILD_SAN) -G Ninja -DDRAVO_SANITIZE=ON -DDRAVO_CUDA=OFF -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ctest --test-dir $(BUILD_SAN) -j $(JOBS) --output-on-failure -LE e2e

clean:
	rm -rf $(BUILD) $(BUILD_SAN)

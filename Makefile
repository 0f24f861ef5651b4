# tessark: `make test` sets up, builds from scratch and runs every test.
SHELL      := /bin/bash
.SHELLFLAGS := -eo pipefail -c
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_PY   := build-python
VENV       ?= .venv
PY         := $(CURDIR)/$(VENV)/bin/python
CMAKE      ?= cmake
JOBS       ?= $(shell nproc)

.PHONY: setup build test test-cpp test-python test-sanitize bench demo clean

setup:
	@bash scripts/setup.sh

build: setup
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PY) >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test: setup
	@rm -rf $(BUILD) $(BUILD_PY)
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory test-cpp
	@$(MAKE) --no-print-directory test-python

test-cpp:
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) | tail -n 25

test-python:
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PY) -m pip install -q --no-build-isolation . && \
	  cd tests/python && $(PY) -m pytest -q -p no:cacheprovider . ; \
	fi

test-sanitize: setup
	@rm -rf $(BUILD_SAN)
	@$(CMAKE) -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARK_SANITIZE=ON -DTESSARK_PYTHON=OFF >/dev/null
	@$(CMAKE) --build $(BUILD_SAN) -j $(JOBS)
	@cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS) | tail -n 25

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@$(PY) -m pip install -q --no-build-isolation . && $(PY) bench/bench_python.py

# The main job: polygonize a generated city and draw it.
demo: setup
	@$(PY) -m pip install -q --no-build-isolation .
	@$(PY) examples/demo.py

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_PY)

# Fuzzes the options JSON reader for FUZZ_SECONDS (clang with libFuzzer; not part of `make test`).
FUZZ_SECONDS ?= 300
.PHONY: fuzz-options
fuzz-options:
	@bash scripts/fuzz_options.sh $(FUZZ_SECONDS)

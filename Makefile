# Thin driver over CMake and pip. `make test` and `make demo` install what they need.
PYTHON ?= python3
VENV   := .venv
VPY    := $(VENV)/bin/python
BUILD  := build
JOBS   ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps venv configure build check-layers test test-cpp test-python demo fuzz fuzz-differential bench clean

all: build

deps: .deps-stamp
.deps-stamp: tools/install-deps.sh
	tools/install-deps.sh
	touch $@

venv: $(VENV)/.stamp
$(VENV)/.stamp: pyproject.toml tools/python-deps.txt
	test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check -r tools/python-deps.txt
	touch $@

$(BUILD)/build.ninja: .deps-stamp $(VENV)/.stamp CMakeLists.txt $(wildcard quorvel-py/CMakeLists.txt)
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) \
	  -DPython_EXECUTABLE=$(abspath $(VPY)) \
	  -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  PYTHONPATH=$(CURDIR)/python TESSALINE_PROBE_DIR=$(abspath $(BUILD))/python-probe \
	  $(VPY) -m pytest -q tests/python; \
	else echo "no Python tests yet"; fi

check-layers:
	tools/check-layers

test: check-layers test-cpp test-python

demo: build
	@if [ -f examples/quickstart.py ] && ls python/tessaline/_quorvel*.so >/dev/null 2>&1; then \
	  PYTHONPATH=$(CURDIR)/python $(VPY) examples/quickstart.py; \
	else examples/roundtrip.sh $(BUILD)/bin/sql-roundtrip; fi

fuzz: deps
	tools/fuzz.sh 60

# Longer, not in CI: fuzzed inputs checked against the databases' own parsers.
fuzz-differential: deps
	tools/fuzz-differential.sh 600

bench: build
	for b in $(BUILD)/bin/*_bench; do $$b; done
	$(VPY) bench/python_call_bench.py

clean:
	rm -rf $(BUILD) build-fuzz

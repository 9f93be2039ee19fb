# Front door: make test | make demo | make bench. Each installs and builds what it needs.
PY := /usr/bin/python3
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)/python
export PYTHONDONTWRITEBYTECODE := 1

.PHONY: all deps configure build test test-cpp test-python demo bench clean

all: build

deps:
	@scripts/install-deps

build/default/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default >/dev/null

configure: deps build/default/build.ninja

build: configure
	cmake --build --preset default -j $(JOBS)

test-cpp: build
	ctest --test-dir build/default --output-on-failure -j $(JOBS)

test-python: build
	$(PY) -m pytest -q

# pytest runs last so that its closing line ends the output.
test: test-cpp test-python

demo: build
	@examples/run-demo

bench: build
	@bench/run-all

clean:
	rm -rf build
	find python -name '*.so' -delete
	rm -rf python/vornik/_lib

# make run   - install missing packages, build the program alone, start the agent
# make test  - install missing packages, build everything, run every test
# make bench - build and run the built benchmarks, bench/*.cpp (release build); the bench/*.py scripts run by hand
PRESET ?= dev
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)
RUN_ARGS ?= start

.PHONY: deps build run test bench clean

deps:
	@bash scripts/deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# The program's target only: the test suites are built by `make test`.
run: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS) --target zuvolant
	./$(BUILD)/zuvolant $(RUN_ARGS)

# The desktop tests start their own virtual display (Xvfb with openbox) as a ctest fixture.
test: build
	ctest --preset $(PRESET) -j $(JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build

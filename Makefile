# make test   install what is missing, build the sanitizer configuration, run every test
# make bench  build the release configuration and run the benchmarks under bench/
# make demo   build the extension module in the release configuration and run examples/quickstart
# make format-check   fail when a source file differs from what clang-format makes of it
# make tsan   build the ThreadSanitizer configuration and run the serve, notification, worker-pool,
#             storage, process, connection, evaluation, log-store and base tests under it

SHELL := /bin/bash
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
PYTHON := /usr/bin/python3
ASAN_DIR := build/asan
RELEASE_DIR := build/release
TOOLS_PATH := $(CURDIR)/tests/tools/bin
# Paths on the command line are hashed relative to the checkout. The unity batches of
# cmake/VrelTargets.cmake name their sources by absolute path, so their entries serve the checkout
# that made them; built with -DVREL_UNITY_BUILD=OFF, build trees of other checkouts share entries.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# A source ccache has not seen is compiled once: its inputs come from the compiler's dependency
# file instead of a separate preprocessor run.
export CCACHE_DEPEND := 1

.PHONY: deps test tsan release module bench demo format format-check clean

deps:
	@bash scripts/install-deps

# The test build is unoptimised with line tables only: it compiles in about half the time of -O1 -g
# and the tests run as fast, which keeps CI short. It compiles the benchmarks too (cheaply, on
# libraries it builds anyway), so a change that breaks one shows without a release build.
# Skipped C++ tests are listed with their reasons after ctest's summary. The C++ and the Python
# tests both run whatever the other's outcome (scripts/run-tests); the target fails if either did.
test: deps
	cmake -S . -B $(ASAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DVREL_SANITIZE=ON -DVREL_BUILD_BENCH=ON \
	  -DPython_EXECUTABLE=$(PYTHON)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	bash scripts/run-tests $(ASAN_DIR) -j $(JOBS)

# The tests whose code runs threads, locks and child processes, under ThreadSanitizer, then the
# skipped ones with their reasons and the Python whose moto they used (scripts/show-skips). ASLR is
# turned off for them: this g++'s ThreadSanitizer cannot map its shadow memory beside the large
# address randomisation of newer kernels.
TSAN_DIR := build/tsan
TSAN_TESTS := runtime_serve|runtime_notify|runtime_storage|base_process|base_thread|runtime_kind_connection|^base_test$$|runtime_evaluate_test|runtime_log_test
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVREL_TSAN=ON -DVREL_BUILD_PYTHON=OFF \
	  -DPython_EXECUTABLE=$(PYTHON)
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $$(ctest --test-dir $(TSAN_DIR) -N -R '$(TSAN_TESTS)' \
	  | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
	PATH="$(TOOLS_PATH):$$PATH" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tools/tsan.supp" \
	  setarch "$$(uname -m)" -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) \
	  -R '$(TSAN_TESTS)'
	bash scripts/show-skips $(TSAN_DIR)

RELEASE_CONFIGURE := cmake -S . -B $(RELEASE_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release \
  -DVREL_BUILD_TESTS=OFF -DVREL_BUILD_BENCH=ON -DPython_EXECUTABLE=$(PYTHON)

release: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The module links every library under src/, so building it alone still compiles all library code
# at -O3 with the release warnings, without the benchmarks.
module: deps
	$(RELEASE_CONFIGURE)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target _vrel_core

bench: release
	@for b in $$(find $(RELEASE_DIR)/bench -type f -executable -name 'bench_*' | sort); do \
	  echo "== $$b"; PATH="$(TOOLS_PATH):$$PATH" $$b || exit 1; done

demo: module
	PATH="$(TOOLS_PATH):$$PATH" examples/run-demo $(RELEASE_DIR)

FORMATTED := find src tests bench -path '*/node_modules' -prune -o \( -name '*.h' -o -name '*.cpp' \) -print

format:
	$(FORMATTED) | xargs clang-format -i

format-check:
	$(FORMATTED) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

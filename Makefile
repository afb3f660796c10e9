# Thin front end over CMake. `make demo` runs the simulated host with a
# simulated card and the driver loaded; `make check` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan

.PHONY: deps build demo check check-asan check-tsan bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLX_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

# Every test: the sanitizer test build, then the ThreadSanitizer build of the
# management components.
check: check-asan check-tsan

check-asan: deps
	./scripts/check-kernel-rules
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLX_WERROR=ON -DVLX_SANITIZE=ON -DVLX_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The management components and their tests under ThreadSanitizer. The
# suppressions name third-party libraries only, each with its reason. The
# fault logger's handler tests raise real crash signals and check what the
# handler does inside them; the sanitizer's runtime defers and wraps signal
# delivery and reports the handler's deliberate last-resort logging, so those
# two suites run in `make check` only.
TSAN_EXCLUDE ?= ^vlx_fault_logger_(child|record)\.
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLX_WERROR=ON -DVLX_TSAN=ON -DVLX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/sanitizers/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(TSAN_EXCLUDE)'

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLX_TESTS=OFF -DVLX_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do $$b; done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) build-bench

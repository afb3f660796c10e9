# Thin front end over CMake. `make demo` runs the simulated host with a
# simulated card and the driver loaded; `make check` builds and runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan
PLAIN_BUILD ?= build-plain
FUZZ_BUILD ?= build-fuzz

# The tests' and fuzz targets' many cards at once reserve the room of what
# they write, not each its whole size (a served card's rule, which the
# media tests and the README's commands keep): a parallel run would
# otherwise need every running card's bytes free on the disk at once, and a
# look for written pages over a wholly reserved file walks all of it.
TEST_ENV = VLX_MEDIA_RESERVE=write

.PHONY: deps build demo check check-asan check-tsan plain-tree check-plain check-binding-plain \
  check-provider-plain check-nbd check-fuzz fuzz bench bench-nbd clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLX_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/demo $(BUILD)

# Every test: the sanitizer test build, the ThreadSanitizer build of the
# management components, the optimised build without sanitizers (the device
# binding's, the provider's, the test CIM server's and the NBD export's
# tests), and every fuzz target for 20 seconds. Each tree is configured and
# built once.
check: check-asan check-tsan check-plain check-fuzz

check-asan: deps
	./scripts/check-kernel-rules
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLX_WERROR=ON -DVLX_SANITIZE=ON -DVLX_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# The management components and their tests under ThreadSanitizer. The
# suppressions name third-party libraries only, each with its reason. The
# fault logger's child tests raise real crash signals and check what the
# handler does inside them; the sanitizer's runtime defers and wraps signal
# delivery and reports the handler's deliberate last-resort logging, so that
# suite (and the repeated run of its program) runs in the sanitizer test
# build only; the record tests call the handler directly and run here. Every
# test binary runs once here; the repeated, shuffled run of each binary (all
# its shards) stays in the sanitizer test build, which keeps this tree
# within CI's time.
TSAN_EXCLUDE ?= ^(vlx_fault_logger_child\.|.*\.repeated_shuffled(_[a-z]+)?(\.[0-9]+of[0-9]+)?$$)
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLX_WERROR=ON -DVLX_TSAN=ON -DVLX_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/sanitizers/tsan.supp" \
	  $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(TSAN_EXCLUDE)'

# The tree without sanitizers is optimised as users build the programs
# (RelWithDebInfo), so faults that show only in optimised code are caught;
# each of its checks builds only the programs its tests run and load.
plain-tree: deps
	cmake -S . -B $(PLAIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVLX_WERROR=ON -DVLX_BENCH=OFF

# The device binding's load rules once more without any sanitizer, where
# libmzl.so is opened with RTLD_DEEPBIND.
BINDING_TARGETS = vlx_mgmt_mzl_forwarders_test vlx_mgmt_mzl_fixture_backend_test \
  vlx_mgmt_mzl_missing_library_test vlx_mgmt_mzl_real_library_test vlx_smis_provider_proof_test \
  vlx_mgmt_common_base_mutex_test vlx_mgmt_common_base_libmzl_binding_test \
  vlx_mgmt_common_base_library_binding_test vlx_mgmt_common_base_libmzl_missing_test
BINDING_TESTS = ^(Forwarders|FixtureBackEnd|MissingLibrary|RealLibrary|ProviderProof|VlxMutex|VlxMgmtLibmzl|VlxMgmtLibraryBinding)
# The provider's and the test CIM server's tests (label PROVIDER; the
# target vlx_provider_tests builds their directories), but for the NBD
# export's case among them, which runs with the NBD cases.
PROVIDER_TARGETS = vlx_provider_tests
# The NBD export: nbdkit loads the plugin (it cannot load a sanitized one)
# and Debian's clients reach the disks through it.
# The README's by-hand blocks (an NBD case) run the tools, the update tool
# with its sample archive, and the CIM server with the provider.
NBD_TARGETS = nbdkit-vlx-plugin vlx-host vlx-status vlx-attach vlx-detach vlx-format vlx-sure-erase \
  vlx-update vlx-update-sample vlx-nbd-media cim_methods_test vlx-cimserver vlxsmis mzl
# A served card's server keeps the card's bytes in memory (its media are
# pre-faulted), so the NBD cases name the memory their servers hold at once
# (RESOURCE_GROUPS memory:<GiB>) and run side by side as far as the share
# of the machine's memory that scripts/ctest-memory-slots gives them allows;
# the slots are counted when the run starts, from the memory free then.
PLAIN_RESOURCES = $(abspath $(PLAIN_BUILD))/ctest-resources.json
PLAIN_CTEST = cd $(PLAIN_BUILD) && $(TEST_ENV) ctest --output-on-failure --timeout 600
run-binding-plain = $(PLAIN_CTEST) -j $(JOBS) -R '$(BINDING_TESTS)'
run-provider-plain = $(PLAIN_CTEST) -j $(JOBS) -L '^PROVIDER$$' -LE '^NBD$$'
run-with-memory = ./scripts/ctest-memory-slots > $(PLAIN_RESOURCES) && \
  $(PLAIN_CTEST) -j $(JOBS) --resource-spec-file $(PLAIN_RESOURCES)
run-nbd = $(run-with-memory) -L '^NBD$$'

# All of the plain tree's checks: one build of every target they need, then
# their tests, the provider's and the NBD cases in one run.
check-plain: plain-tree
	cmake --build $(PLAIN_BUILD) -j $(JOBS) --target $(BINDING_TARGETS) $(PROVIDER_TARGETS) $(NBD_TARGETS)
	$(run-binding-plain)
	$(run-with-memory) -L '^(PROVIDER|NBD)$$'

check-binding-plain: plain-tree
	cmake --build $(PLAIN_BUILD) -j $(JOBS) --target $(BINDING_TARGETS)
	$(run-binding-plain)

check-provider-plain: plain-tree
	cmake --build $(PLAIN_BUILD) -j $(JOBS) --target $(PROVIDER_TARGETS)
	$(run-provider-plain)

check-nbd: plain-tree
	cmake --build $(PLAIN_BUILD) -j $(JOBS) --target $(NBD_TARGETS)
	$(run-nbd)

# The libFuzzer targets of fuzz/ and the libraries they link, built by clang
# with the fuzzer's coverage and ASan/UBSan in a tree of their own. The
# product's warnings are errors in its gcc builds; here only fuzz/'s own
# sources make clang's warnings errors.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVLX_FUZZ=ON -DVLX_TESTS=OFF -DVLX_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# The CI budget: each target 20 seconds from its committed corpus, in two
# rounds at most: with more targets than twice the cores, one process more
# than cores for 20 seconds costs each target a few executions, where a third
# round would keep one core busy for 20 seconds more.
FUZZ_TARGETS := $(words $(wildcard fuzz/*_fuzz.cpp))
FUZZ_JOBS ?= $(shell h=$$(( ($(FUZZ_TARGETS) + 1) / 2 )); echo $$(( h > $(JOBS) ? h : $(JOBS) )))
check-fuzz: fuzz
	$(TEST_ENV) ./scripts/fuzz-all --build $(FUZZ_BUILD) --jobs $(FUZZ_JOBS) 20

# Every benchmark of bench/ at its default arguments (Release, tests off);
# none of them links the test framework. A benchmark whose long form takes
# many minutes names the argument that runs it in its header comment. The
# provider's benchmarks load libmzl.so by its name, as the system does, so
# the tree's copy is on the library path (without it they printed only
# "did not start" and the run still ended well).
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLX_TESTS=OFF -DVLX_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	./scripts/check-bench-links
	failed=""; for b in build-bench/bench/*_bench; do echo "== $$(basename $$b)"; \
	  LD_LIBRARY_PATH=$(CURDIR)/build-bench/src/lib/mzl/handles $$b || failed="$$failed $$(basename $$b)"; done; \
	  if [ -n "$$failed" ]; then echo "failed:$$failed"; exit 1; fi

# The plugin under fio (Release build): four cards at once over one, depth
# 16 over depth 1, and last the plugin beside nbdkit's memory plugin.
bench-nbd: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLX_TESTS=OFF -DVLX_BENCH=ON
	cmake --build build-bench -j $(JOBS) --target nbdkit-vlx-plugin
	./scripts/bench-nbd --cards 4 build-bench/sim/nbd/nbdkit-vlx-plugin.so
	./scripts/bench-nbd --depths build-bench/sim/nbd/nbdkit-vlx-plugin.so
	./scripts/bench-nbd build-bench/sim/nbd/nbdkit-vlx-plugin.so

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) $(PLAIN_BUILD) $(FUZZ_BUILD) build-bench

# `make demo`: install, build and run the main example. `make test`: install, build and run every
# test, once plainly (building the benchmarks too, so they keep compiling) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer, each against a throwaway PostgreSQL server
# (scripts/with-postgres), with the installed package built against by a consumer project; then the
# SQL stores' tests under ThreadSanitizer (their two binaries only); then each fuzzer for a few
# seconds. `make fuzz`: the fuzzers for five minutes each.
JOBS ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja

.PHONY: deps demo test test-release test-asan test-tsan test-fuzz fuzz bench

deps:
	./scripts/install-deps

demo: deps
	cmake -S . -B build/release $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKOLV_BUILD_TESTS=OFF -DKOLV_BUILD_BENCH=OFF
	cmake --build build/release -j $(JOBS) --target main_pipeline
	./build/release/examples/main_pipeline

test: deps test-release test-asan test-tsan test-fuzz

test-release:
	cmake -S . -B build/test $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/test -j $(JOBS)
	./scripts/test-install build/test
	./scripts/with-postgres ctest --test-dir build/test --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DKOLV_SANITIZE=ON -DKOLV_BUILD_EXAMPLES=OFF -DKOLV_BUILD_BENCH=OFF
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ./scripts/with-postgres ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The SQL stores are used from io_contexts that several threads run: their tests under ThreadSanitizer.
test-tsan:
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLV_SANITIZE_THREAD=ON \
	  -DKOLV_BUILD_EXAMPLES=OFF -DKOLV_BUILD_BENCH=OFF
	cmake --build build/tsan -j $(JOBS) --target test_postgresql_data_store test_sqlite_data_store
	# Without address randomisation: gcc 12's ThreadSanitizer aborts on the wider mmap randomisation
	# of newer kernels.
	TSAN_OPTIONS=halt_on_error=1 setarch "$$(uname -m)" -R ./scripts/with-postgres sh -c \
	  'build/tsan/tests/test_postgresql_data_store && build/tsan/tests/test_sqlite_data_store'

test-fuzz:
	JOBS=$(JOBS) ./scripts/run-fuzzers 5

fuzz: deps
	JOBS=$(JOBS) ./scripts/run-fuzzers 300

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLV_BUILD_TESTS=OFF -DKOLV_BUILD_EXAMPLES=OFF
	cmake --build build/bench -j $(JOBS)
	./scripts/with-postgres sh -c 'set -e; for b in build/bench/bench/bench_*; do $$b; done'

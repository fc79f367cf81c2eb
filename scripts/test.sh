#!/usr/bin/env bash
# Installs what is missing, runs every fuzz target briefly, runs the optimised
# service on the emulated USB bus, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${OSTREL_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)

# Short fuzz runs first, so that the test summary stays the last thing printed.
scripts/fuzz.sh

# The optimised service links jemalloc, which the sanitizer build leaves out,
# so it runs on the emulated bus here too. Only the service and its
# end-to-end tests are built in Release, not the whole tree.
release_dir=${OSTREL_RELEASE_TEST_BUILD_DIR:-build/release-service}
cmake -S . -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_BENCH=OFF
cmake --build "$release_dir" -j "$jobs" --target test_usb_service
ctest --test-dir "$release_dir" --output-on-failure -j "$jobs" --timeout 600 -R '^service_test\.'

# Benchmarks are measured in a Release build of their own, never here. Light
# optimisation and line tables only: an -O2 -g build of the same code takes
# several times as long to compile, and CI may have two cores.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG"
cmake --build "$build_dir" -j "$jobs"

# The emulated-USB tests preload a library ahead of the ASan runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:verify_asan_link_order=0:}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600

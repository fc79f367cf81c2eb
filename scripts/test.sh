#!/usr/bin/env bash
# Installs what is missing, runs every fuzz target briefly, builds everything
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${OSTREL_TEST_BUILD_DIR:-build/test}
jobs=$(nproc)

# Short fuzz runs first, so that the test summary stays the last thing printed.
scripts/fuzz.sh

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

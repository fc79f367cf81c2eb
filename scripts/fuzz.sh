#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh                 build, then run every target briefly
#                                   (OSTREL_FUZZ_SECONDS each, default 10)
#   scripts/fuzz.sh NAME [ARGS...]  build, then run one target for long with
#                                   libFuzzer's own arguments, e.g.
#                                   scripts/fuzz.sh json_document -runs=5000000 -jobs=4
#
# Seeds come from fuzz/corpus/NAME/ (never written to); inputs the fuzzer finds
# go to build/fuzz/corpus/NAME/, crashes to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${OSTREL_FUZZ_BUILD_DIR:-build/fuzz}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF > /dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_all

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build_dir/artifacts"

run_one() { # name, libFuzzer arguments...
    local name=$1
    shift
    local work="$build_dir/corpus/$name"
    mkdir -p "$work"
    local seeds=()
    if [ -d "fuzz/corpus/$name" ]; then seeds=("fuzz/corpus/$name"); fi
    "$build_dir/fuzz/${name}_fuzz" -artifact_prefix="$build_dir/artifacts/${name}-" "$@" "$work" "${seeds[@]}"
}

if [ $# -gt 0 ]; then
    run_one "$@"
    exit
fi

seconds=${OSTREL_FUZZ_SECONDS:-10}
failed=0
passed=0
while read -r name; do
    [ -n "$name" ] || continue
    if run_one "$name" -max_total_time="$seconds" -print_final_stats=1 > "$build_dir/$name.log" 2>&1; then
        echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/$name.log" | grep -o '[0-9]*$') runs, no finding"
        passed=$((passed + 1))
    else
        echo "fuzz $name: FAILED, see $build_dir/$name.log"
        tail -n 40 "$build_dir/$name.log"
        failed=$((failed + 1))
    fi
done < "$build_dir/fuzz-targets.txt"
echo "fuzz targets: $passed without finding, $failed with findings"
[ "$failed" -eq 0 ]

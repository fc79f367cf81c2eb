#!/usr/bin/env bash
# Lays out the project's own C++ sources (src, tests, bench, fuzz; what git
# tracks there) as .clang-format says, in place.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'tests/*.cpp' 'tests/*.hpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' | xargs -0 clang-format-14 -i

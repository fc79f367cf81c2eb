#!/usr/bin/env bash
# Installs what is missing, builds sondehost and runs it in development mode
# with its data folder (configuration, clients files, log) inside the checkout.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${OSTREL_RUN_BUILD_DIR:-build/run}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=OFF
cmake --build "$build_dir" --target sondehost

data_dir="$PWD/.data"
mkdir -p "$data_dir"
export PROGRAMDATA="$data_dir"
exec "$build_dir/src/apps/base/server/device/sondehost" --dev

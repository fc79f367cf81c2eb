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
# The first run turns the simulated devices on, so that readings show up at once
# without hardware, and the hub scan off, since it broadcasts to every network
# the machine is on; the service keeps every other setting at its default and
# writes them all into the file. Later runs use the file as it stands.
config="$data_dir/Ostrel/sondehost-config.json"
if [ ! -e "$config" ]; then
    mkdir -p "$data_dir/Ostrel"
    printf '{"service": {"sim": {"enable": true}, "varnholt": {"enable_udp_scan": false}}}\n' > "$config"
fi
exec "$build_dir/src/apps/base/server/device/sondehost" --dev

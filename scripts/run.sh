#!/usr/bin/env bash
# Installs what is missing, builds sondehost and runs it in development mode
# with its data folder (configuration, clients files, log) inside the checkout.
# Stop it with Ctrl+C.
#
#   scripts/run.sh lumaswap   builds and installs the switcher and its launcher
#                             into build/run/install and starts the switcher
#                             through the launcher, its log in the same folder
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${OSTREL_RUN_BUILD_DIR:-build/run}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=OFF

data_dir="$PWD/.data"
mkdir -p "$data_dir"

if [ "${1:-}" = "lumaswap" ]; then
    cmake --build "$build_dir" --target lumaswap LumaSwap
    cmake --install "$build_dir" --component lumaswap --prefix "$build_dir/install" > /dev/null
    export APPDATA="$data_dir"
    # The launcher starts LumaSwap/lumaswap below the folder it is started from.
    cd "$build_dir/install"
    exec bin/LumaSwap
fi

cmake --build "$build_dir" --target sondehost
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

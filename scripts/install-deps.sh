#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build ccache pkg-config git
    # fuzz targets: clang with libFuzzer and the sanitizer runtimes
    clang-14 libclang-rt-14-dev
    # libraries
    libgtest-dev libgmock-dev libbenchmark-dev
    nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev libcli11-dev
    libusb-1.0-0-dev libsystemd-dev libssl-dev
    librestinio-dev libhttp-parser-dev libmosquitto-dev
    # the service's allocator (optimised builds)
    libjemalloc-dev
    # test-only: emulated USB, a real MQTT broker, scripted clients
    umockdev libumockdev-dev mosquitto mosquitto-clients openssl curl
    python3 python3-pytest python3-requests python3-websockets python3-paho-mqtt
    # test-only: a private D-Bus daemon on which a test plays logind
    dbus-daemon dbus-session-bus-common
    # the switcher: Qt 6 with its QML modules (they do not pull each other in),
    # the offscreen and X11 platforms, Mesa, fonts with colour emoji, and a
    # virtual display for looking at the window
    qt6-base-dev qt6-declarative-dev qt6-qpa-plugins
    qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtquick qml6-module-qtquick-window
    qml6-module-qtquick-templates qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qt5compat-graphicaleffects qml6-module-qttest
    libgl1-mesa-dri fonts-dejavu-core fonts-noto-color-emoji xvfb xauth
    # test-only: ip, to give the hub discovery test's private network namespace its addresses
    iproute2
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"

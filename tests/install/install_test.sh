#!/usr/bin/env bash
# The installed switcher: `cmake --install` lays out the launcher and the
# switcher as the launcher expects, and the installed launcher, started from the
# install folder, starts the installed switcher in its sub-folder, which shows
# its window and stops cleanly on SIGTERM.
set -uo pipefail
build=$1
root=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$root"' EXIT
source "$(dirname "$0")/../support/check.sh"

in_log() { # text; waits up to 30 s for the switcher to log it
    for _ in $(seq 1 300); do
        grep -qF "$1" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

app="$root/app"
cmake --install "$build" --component lumaswap --prefix "$app" > "$root/install.out" 2>&1
check "install succeeds" test $? -eq 0
check "launcher in bin" test -x "$app/bin/LumaSwap"
check "switcher in the LumaSwap sub-folder" test -x "$app/LumaSwap/lumaswap"
check "QML module definition beside it" grep -qx "module vcp.switcher" "$app/LumaSwap/vcp/switcher/qmldir"

export APPDATA="$root/data" QT_QPA_PLATFORM=offscreen
log="$APPDATA/Ostrel/lumaswap-log.log"
(cd "$app" && timeout 10 bin/LumaSwap > "$root/switcher.out" 2>&1)
check "launcher returns 0" test $? -eq 0
check "switcher shows its window" in_log "first frame rendered successfully"
pid=$(grep -m1 -o '\] \[[0-9]*:' "$log" 2>/dev/null | tr -dc '0-9')
check "switcher runs in the sub-folder" test "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$(cd "$app/LumaSwap" && pwd -P)"

kill -TERM "$pid" 2>/dev/null
check "switcher stops on SIGTERM" in_log "application gracefully exited"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
check "switcher has exited" bash -c "! kill -0 $pid 2>/dev/null"
pid=""
check "no QML or sanitizer complaint" bash -c "! grep -E 'qrc:|Sanitizer|runtime error' '$root/switcher.out'"

check_summary

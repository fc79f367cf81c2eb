#!/bin/sh
# Runs the command in a new user and network namespace whose loopback
# interface also carries 10.99.0.1/24 and 10.88.0.7/16 with their broadcast
# addresses. Exit code 77 (skip) when such a namespace cannot be made.
if ! unshare -rn true 2>/dev/null; then
    echo "unprivileged network namespaces are not available here" >&2
    exit 77
fi
exec unshare -rn sh -c '
    ip link set lo up &&
    ip addr add 10.99.0.1/24 broadcast + dev lo &&
    ip addr add 10.88.0.7/16 broadcast + dev lo &&
    exec "$@"' sh "$@"

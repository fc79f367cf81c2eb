#!/bin/sh
# Runs the command in a new user, network and mount namespace that holds only
# loopback, with a resolver configuration naming 127.0.0.1 only, so that the
# test's own silent name server answers (or not) every lookup. Exit code 77
# (skip) when such a namespace cannot be made.
if ! unshare -rnm true 2>/dev/null; then
    echo "unprivileged network and mount namespaces are not available here" >&2
    exit 77
fi
resolv=$(mktemp)
trap 'rm -f "$resolv"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$resolv"
unshare -rnm sh -c '
    ip link set lo up &&
    mount --bind "$0" /etc/resolv.conf &&
    exec "$@"' "$resolv" "$@"

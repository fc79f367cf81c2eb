#!/usr/bin/env bash
# The launcher against stand-in switchers in temporary folders: where it looks,
# which working directory the switcher gets, that it does not wait, and the
# failure when there is nothing to start.
set -uo pipefail
launcher=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
source "$(dirname "$0")/../support/check.sh"

# A stand-in switcher: records its working directory and argument count, then
# blocks until the test's folder is gone, so a launcher that waited would hang
# and no stand-in outlives the test.
make_switcher() { # folder
    mkdir -p "$1"
    cat > "$1/lumaswap" <<SCRIPT
#!/usr/bin/env bash
echo "\$(pwd -P) \$#" > "\$(pwd -P)/started.tmp" && mv "\$(pwd -P)/started.tmp" "\$(pwd -P)/started"
while [ -d "$root" ]; do sleep 0.05; done
SCRIPT
    chmod +x "$1/lumaswap"
}

wait_started() { # folder; the switcher runs on after the launcher has gone
    for _ in $(seq 1 200); do
        [ -e "$1/started" ] && return 0
        sleep 0.05
    done
    return 1
}

# The sub-folder holds the switcher: it runs there, with no arguments.
make_switcher "$root/with/LumaSwap"
(cd "$root/with" && timeout 10 "$launcher" --flag extra > "$root/with.out" 2>&1)
check "launcher returns 0 at once" test $? -eq 0
check "switcher started in the sub-folder" wait_started "$root/with/LumaSwap"
check "working directory is the sub-folder, no argument forwarded" \
    test "$(cat "$root/with/LumaSwap/started" 2>/dev/null)" = "$(cd "$root/with/LumaSwap" && pwd -P) 0"

# No sub-folder: the switcher beside the launcher's current directory runs there.
make_switcher "$root/flat"
(cd "$root/flat" && timeout 10 "$launcher" > "$root/flat.out" 2>&1)
check "launcher without sub-folder returns 0" test $? -eq 0
check "switcher started in the current directory" wait_started "$root/flat"
check "working directory is the current directory" \
    test "$(cat "$root/flat/started" 2>/dev/null)" = "$(cd "$root/flat" && pwd -P) 0"

# Installed as <prefix>/bin/LumaSwap beside <prefix>/LumaSwap/lumaswap and started
# from an unrelated folder (a desktop entry, a file manager): the switcher of
# its own install folder runs there. Copies of the launcher, so that the
# build tree's neighbours play no part.
install_launcher() { # prefix
    mkdir -p "$1/bin" && cp "$launcher" "$1/bin/LumaSwap"
}
install_launcher "$root/prefix"
make_switcher "$root/prefix/LumaSwap"
mkdir -p "$root/elsewhere"
(cd "$root/elsewhere" && timeout 10 "$root/prefix/bin/LumaSwap" > "$root/elsewhere.out" 2>&1)
check "launcher from an unrelated folder returns 0" test $? -eq 0
check "switcher of the install folder started" wait_started "$root/prefix/LumaSwap"
check "working directory is the install folder's switcher folder" \
    test "$(cat "$root/prefix/LumaSwap/started" 2>/dev/null)" = "$(cd "$root/prefix/LumaSwap" && pwd -P) 0"

# Started in its own bin folder, where "./LumaSwap" is the launcher itself.
rm -f "$root/prefix/LumaSwap/started"
(cd "$root/prefix/bin" && timeout 10 ./LumaSwap > "$root/inbin.out" 2>&1)
check "launcher from its bin folder returns 0" test $? -eq 0
check "switcher of the install folder started from the bin folder" wait_started "$root/prefix/LumaSwap"

# The current directory comes before the install folder.
make_switcher "$root/local/LumaSwap"
rm -f "$root/prefix/LumaSwap/started"
(cd "$root/local" && timeout 10 "$root/prefix/bin/LumaSwap" > "$root/local.out" 2>&1)
check "current directory first: its switcher started" wait_started "$root/local/LumaSwap"
check "current directory first: the installed one not started" test ! -e "$root/prefix/LumaSwap/started"

# Nothing to start (in the current directory nor in an install without a
# switcher), or a file that cannot run: error on standard error, exit 1.
install_launcher "$root/bare"
mkdir -p "$root/empty" "$root/noexec/LumaSwap"
echo "not a program" > "$root/noexec/LumaSwap/lumaswap"
for case in empty noexec; do
    (cd "$root/$case" && timeout 10 "$root/bare/bin/LumaSwap" > "$root/$case.out" 2> "$root/$case.err")
    check "$case: exit code 1" test $? -eq 1
    check "$case: reason on standard error" grep -q "^Could not run lumaswap: " "$root/$case.err"
    check "$case: nothing on standard output" test ! -s "$root/$case.out"
done

check_summary

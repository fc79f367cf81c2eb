# Checks for the shell tests: `check NAME COMMAND...` counts COMMAND's success
# or prints the failure; `check_summary` prints the closing line and fails the
# script when any check failed.
passed=0
failed=0

check() { # name, condition...
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "FAILED: $name"
        failed=$((failed + 1))
    fi
}

check_summary() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

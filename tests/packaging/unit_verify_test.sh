#!/bin/sh
# The unit under systemd-analyze verify, as an instance (crv@ttyUSB0) and as the template:
# no error and no warning (verify reports an unknown key or a value it cannot parse only as a
# warning). The unit checked is the build's copy, whose ExecStart is the crv of this build.
# Exit status 77 (skipped) where systemd-analyze is missing.
# Usage: unit_verify_test.sh UNIT_DIR
set -eu
dir=$1
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze missing (apt-get install systemd): the unit is not verified"
    exit 77
fi
failures=0
for unit in crv@ttyUSB0.service crv@.service; do
    # The documentation names crv(1), which the build does not install where man looks.
    if ! systemd-analyze verify --man=no "$dir/$unit" >"$dir/verify.out" 2>&1 ||
        [ -s "$dir/verify.out" ]; then
        echo "FAIL: systemd-analyze verify $unit:"
        cat "$dir/verify.out"
        failures=$((failures + 1))
    fi
done
rm -f "$dir/verify.out"
[ "$failures" -eq 0 ]

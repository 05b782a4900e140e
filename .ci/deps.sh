#!/usr/bin/env bash
# Installs with apt-get the Debian packages that Corvane needs and the machine lacks, and only
# those: run again, it installs nothing. Installing needs root, or sudo.
#
# Usage: .ci/deps.sh MODE, MODE one of
#   run   what building crv and crv-plot with every feature needs (the README's run command);
#   test  that, and what the tests use besides (the README's test command);
#   ci    that, and what .ci/run uses besides (clang and its fuzzer runtime, the package's tools).
set -euo pipefail

# Building: the compiler and the build tools; GoogleTest and Google Benchmark, which the
# default configuration builds the tests and benchmarks with; the metrics server's HTTP
# library; cairo and a font for crv-plot and the live page's drawing; libsystemd for the
# service manager's protocol.
run=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libmicrohttpd-dev libcairo2-dev fonts-dejavu-core libsystemd-dev)
# Testing: Prometheus, which the metrics tests scrape crv with; Debian's chromium with its
# WebDriver and python3-selenium for the live page's tests (nothing downloads a browser of its
# own); FUSE for the stop tests' stalling file system; libfaketime and the zone data for the
# local-time tests; man for the manual pages' test; systemd for systemd-analyze, which checks
# the unit.
test=(prometheus chromium chromium-driver python3-selenium libfuse3-dev fuse3 libfaketime tzdata
    man-db systemd)
# CI besides: clang and the fuzzer runtime of its version; clang-format, which checks the code's
# layout; the package's tools (dpkg-shlibdeps and file for its dependencies, lintian to check
# it, curl to fetch the installed crv's metrics).
ci=(clang libclang-rt-14-dev clang-format dpkg-dev file lintian curl)

case ${1:-} in
run) wanted=("${run[@]}") ;;
test) wanted=("${run[@]}" "${test[@]}") ;;
ci) wanted=("${run[@]}" "${test[@]}" "${ci[@]}") ;;
*)
    echo "usage: $0 run|test|ci" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "$0: this machine has no apt-get; install by hand: ${wanted[*]}" >&2
    exit 1
fi

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
    [ "${status:0:2}" = ii ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "$0: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null; then
    as_root=(sudo)
else
    echo "$0: installing needs root or sudo" >&2
    exit 1
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"

#!/usr/bin/env bash
# The Debian package of a build: cpack -G DEB makes corvane_VERSION_ARCH.deb, lintian finds no
# error in it, apt-get installs it, the installed crv tells its version and, started with
# --metrics, serves /metrics; then the package is removed. Needs root (apt-get), lintian, curl.
# Usage: .ci/package-check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/corvane_${version}_$(dpkg --print-architecture).deb
work=$(mktemp -d /tmp/corvane-package.XXXXXX)
crv=
cleanup() {
    [ -z "$crv" ] || kill "$crv" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

rm -f "$deb"
(cd "$build" && cpack -G DEB)
[ -f "$deb" ] || { echo "cpack made no $deb"; exit 1; }
lintian --fail-on error "$deb"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb"
/usr/bin/crv --version
for file in /usr/bin/crv-plot /usr/share/man/man1/crv.1.gz /usr/share/man/man1/crv-plot.1.gz \
    /usr/share/doc/corvane/examples/prometheus.yml; do
    [ -f "$file" ] || { echo "the package did not install $file"; exit 1; }
done
# The installed unit with the installed crv and its manual page.
systemd-analyze verify /usr/lib/systemd/system/crv@ttyUSB0.service

# The installed crv on the simulated board, its metrics on a free port of the loopback, which
# it names on standard output.
(cd "$work" && exec /usr/bin/crv --metrics=127.0.0.1:0 </dev/null >"$work/out" 2>"$work/err") &
crv=$!
address=
for _ in $(seq 100); do
    address=$(sed -n 's|^Selected metrics at http://\([^/]*\)/metrics.*|\1|p' "$work/out")
    [ -n "$address" ] && break
    sleep 0.1
done
[ -n "$address" ] || { echo "the installed crv served no metrics:"; cat "$work/out" "$work/err"; exit 1; }
curl -fsS "http://$address/metrics" >"$work/metrics"
grep -q "^crv_build_info{version=\"$version\"} 1$" "$work/metrics" ||
    { echo "the installed crv's /metrics lacks crv_build_info:"; cat "$work/metrics"; exit 1; }
kill -TERM "$crv"
wait "$crv" || true
crv=

apt-get remove -y -qq corvane
[ ! -e /usr/bin/crv ] || { echo "/usr/bin/crv is still there after the removal"; exit 1; }
echo "package $deb: lintian clean, installed, ran, served /metrics, removed"

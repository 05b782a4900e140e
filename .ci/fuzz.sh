#!/usr/bin/env bash
# Short bounded fuzzing of the line handling (HandleLine) and the file name pattern check, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any crash, sanitizer report, leak
# or timeout. Needs clang with libFuzzer (Debian: clang, libclang-rt-14-dev).
# CORVANE_FUZZ_SECONDS sets the time for the line handling (default 30); the pattern check gets
# a third of it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
seconds=${CORVANE_FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCORVANE_BENCH=OFF
cmake --build "$build" --target fuzz_handle_line fuzz_pattern

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
run() {
    local target=$1 time=$2
    # New inputs go to a scratch directory; the committed seeds are only read.
    local scratch
    scratch=$(mktemp -d)
    local status=0
    "$build/logger/fuzz/fuzz_$target" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
        "$scratch" "logger/fuzz/corpus/$target" >"$artifacts/$target.log" 2>&1 || status=$?
    rm -rf "$scratch"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$artifacts/$target.log" >&2
        echo "fuzz_$target failed (status $status); inputs in $artifacts" >&2
        return "$status"
    fi
    # The fuzzer's progress lines stay in the log file; the final statistics are enough here.
    echo "fuzz_$target: no crash in ${time}s"
    grep -E '^(Done|stat::number_of_executed_units)' "$artifacts/$target.log" || true
}
run handle_line "$seconds"
run pattern $((seconds / 3 > 0 ? seconds / 3 : 1))

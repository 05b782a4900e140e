#!/usr/bin/env bash
# The layers, over the includes: every folder includes only itself and what it may use below.
#
#   logger/      serial/com.h; metrics/metrics.h; interrupts/platform.h (the platform
#                services: PowerOnPC once the command line is checked, ReleaseHostLines
#                from the stop-signal handler, EventLine, ProgramSignal)
#   metrics/     plot/plot.h (the day's plot on the live page); nothing of the system
#   plot/        nothing of ours
#   serial/      the headers of interrupts/
#   interrupts/  irq_g and timer: the headers of interrupts/ (the platform's among them),
#                never the machine. The platform (platform.*, stack_switch_x86_64.S, and
#                test_point.*, the test build's delivery points): its own headers and the
#                machine, never irq_g or timer above it
#   machine/     nothing of the system, of metrics/ or of plot/; within it, each room itself and:
#                  core/       nothing (the board, the line, the trace)
#                  uart/       core/
#                  pc/         core/, uart/ (the machine: the board and its UARTs)
#                  lines/      core/ (the far ends of a line)
#                  host/       core/ (line ends on host devices)
#                  startup/    core/, uart/, pc/, lines/, host/
#                  heapfault/  nothing
#
# tests/ and bench/ drive every layer and are not checked. A quoted include is taken relative
# to its file first, so "../machine/core/clock.h" counts as the machine.
#
# Usage: check-layers.sh [ROOT] (default: the tree this script is in). Exit status 1 and one
# line per forbidden include when there is any.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

folders="logger serial interrupts machine metrics plot"

# Prints the rule that FILE breaks by including PATH (both relative to the top of the tree);
# fails when FILE may include PATH.
forbidden() {
    local file=$1 path=$2
    case $file in
    logger/*)
        case $path in
        logger/* | serial/com.h | metrics/metrics.h | interrupts/platform.h) return 1 ;;
        esac
        echo "logger/ uses serial/com.h, metrics/metrics.h and interrupts/platform.h alone" ;;
    metrics/*)
        case $path in
        metrics/* | plot/plot.h) return 1 ;;
        esac
        echo "metrics/ uses plot/plot.h alone" ;;
    plot/*)
        case $path in
        plot/*) return 1 ;;
        esac
        echo "plot/ uses nothing of ours" ;;
    serial/*)
        case $path in
        serial/* | interrupts/*.h) return 1 ;;
        esac
        echo "serial/ uses the headers of interrupts/ alone" ;;
    interrupts/platform.* | interrupts/stack_switch_x86_64.S | interrupts/test_point.*)
        case $path in
        interrupts/platform.h | interrupts/test_point.h | machine/*) return 1 ;;
        esac
        echo "the platform uses its own headers and the machine alone" ;;
    interrupts/*)
        case $path in
        interrupts/*) return 1 ;;
        esac
        echo "interrupts/ reaches the machine through the platform alone" ;;
    machine/*)
        case $path in
        machine/*) ;;
        *) echo "machine/ uses nothing of the system"; return 0 ;;
        esac
        local room=${file#machine/} used=${path#machine/}
        room=${room%%/*} used=${used%%/*}
        [ "$room" = "$used" ] && return 1
        case $room:$used in
        uart:core | pc:core | pc:uart | lines:core | host:core) return 1 ;;
        startup:core | startup:uart | startup:pc | startup:lines | startup:host) return 1 ;;
        esac
        case $room in
        core) echo "machine/core/ uses no other room of the machine" ;;
        uart) echo "machine/uart/ uses machine/core/ alone" ;;
        pc) echo "machine/pc/ uses machine/core/ and machine/uart/ alone" ;;
        lines | host) echo "machine/$room/ uses machine/core/ alone" ;;
        startup) echo "machine/startup/ uses every room of the machine but heapfault/" ;;
        *) echo "machine/$room/ uses no other room of the machine" ;;
        esac ;;
    *) return 1 ;;
    esac
}

failures=0
while IFS= read -r file; do
    dir=$(dirname "$file")
    while IFS=: read -r line text; do
        [[ $text =~ include[[:space:]]*([\"<])([^\">]*) ]] || continue
        path=${BASH_REMATCH[2]}
        if [[ ${BASH_REMATCH[1]} == '"' && -e $dir/$path ]]; then
            path=$(realpath -m --relative-to=. "$dir/$path")
        fi
        [[ " $folders " == *" ${path%%/*} "* ]] || continue
        if rule=$(forbidden "$file" "$path"); then
            echo "$file:$line: includes $path: $rule"
            failures=$((failures + 1))
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
done < <(find $folders -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.S' \) | sort)

if [ "$failures" -gt 0 ]; then
    echo "check-layers: $failures include(s) against the layers" >&2
    exit 1
fi
echo "check-layers: every include runs downwards"

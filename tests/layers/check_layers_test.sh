#!/bin/sh
# The layer check against includes planted in a small tree of its own: each forbidden one is
# reported with its file and line, each allowed one passes.
# Usage: check_layers_test.sh CHECK_SCRIPT
set -u
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect FILE INCLUDE: the check over a tree holding FILE with the line INCLUDE (and the
# machine's clock.h, for includes by a relative path) ends with status 1 (fail) or 0 (pass).
expect() {
    outcome=$1 file=$2 line=$3
    tree=$work/tree
    rm -rf "$tree"
    mkdir -p "$tree/logger" "$tree/serial" "$tree/interrupts" "$tree/machine/core" \
        "$tree/metrics" "$tree/plot" "$(dirname "$tree/$file")"
    : >"$tree/machine/core/clock.h"
    printf '// planted\n%s\n' "$line" >"$tree/$file"
    output=$(bash "$check" "$tree" 2>&1)
    status=$?
    case $outcome in
    fail) want=1 ;;
    pass) want=0 ;;
    esac
    if [ "$status" -ne "$want" ]; then
        echo "FAIL: $file with '$line': status $status, expected $want: $output"
        failures=$((failures + 1))
    elif [ "$outcome" = fail ] && ! printf '%s\n' "$output" | grep -q "^$file:2: includes "; then
        echo "FAIL: $file with '$line': no report naming $file:2: $output"
        failures=$((failures + 1))
    fi
}

expect fail serial/com.cpp '#include "machine/pc/machine.h"'
expect fail serial/com.cpp '#include "../machine/core/clock.h"'
expect fail serial/com.cpp '#include "logger/readings.h"'
expect fail logger/sensor_port.cpp '#include "interrupts/irq_g.h"'
expect fail logger/sensor_port.cpp '#include "serial/com_internal.h"'
expect fail logger/sensor_port.cpp '#include "machine/pc/machine.h"'
expect fail logger/main.cpp '#include "plot/plot.h"'
expect fail interrupts/timer.cpp '#include "machine/pc/machine.h"'
expect fail interrupts/irq_g.cpp '#include "machine/core/clock.h"'
expect fail interrupts/irq_g.h '#include "../machine/core/clock.h"'
expect fail interrupts/platform.cpp '#include "interrupts/irq_g.h"'
expect fail interrupts/test_point.cpp '#include "interrupts/timer.h"'
expect fail interrupts/platform.h '#include "serial/com.h"'
expect fail machine/uart/uart.cpp '#include "serial/com.h"'
expect fail machine/core/cpu.cpp '#  include <interrupts/platform.h>'
expect fail machine/core/board.cpp '#include "machine/uart/uart.h"'
expect fail machine/core/trace.cpp '#include "machine/pc/machine.h"'
expect fail machine/heapfault/heap_wrap.cpp '#include "../core/clock.h"'
expect fail machine/uart/uart.cpp '#include "machine/pc/machine.h"'
expect fail machine/uart/uart.h '#include "machine/lines/null_modem.h"'
expect fail machine/pc/machine.cpp '#include "machine/host/host_line.h"'
expect fail machine/lines/sensor_board.cpp '#include "machine/pc/machine.h"'
expect fail machine/lines/null_modem.cpp '#include "machine/uart/uart.h"'
expect fail machine/host/host_bridge.cpp '#include "machine/pc/machine.h"'
expect fail machine/host/host_tty.cpp '#include "machine/lines/scripted_peer.h"'
expect fail machine/startup/pc_env.cpp '#include "machine/heapfault/heap.h"'
expect fail machine/heapfault/heap_wrap.cpp '#include "machine/core/board.h"'
expect fail metrics/page.cpp '#include "logger/readings.h"'
expect fail plot/draw.cpp '#include "metrics/metrics.h"'
expect pass interrupts/platform.cpp '#include "machine/pc/machine.h"'
expect pass interrupts/test_point.cpp '#include "machine/pc/machine.h"'
expect pass interrupts/platform.cpp '#include "machine/core/realtime_signals.h"'
expect pass interrupts/stack_switch_x86_64.S '#include "machine/core/clock.h"'
expect pass interrupts/timer.cpp '#include "interrupts/platform.h"'
expect pass interrupts/timer.cpp '#include "interrupts/test_point.h"'
expect pass interrupts/irq_g.cpp '#include "interrupts/platform.h"'
expect pass serial/com.cpp '#include "interrupts/timer.h"'
expect pass logger/sensor_port.cpp '#include "serial/com.h"'
expect pass logger/sensor_port.cpp '#include "interrupts/platform.h"'
expect pass machine/core/pic.cpp '#include "clock.h"'
expect pass machine/core/trace.cpp '#include "machine/core/uart_registers.h"'
expect pass machine/uart/uart.cpp '#include "machine/core/board.h"'
expect pass machine/pc/machine.h '#include "machine/uart/uart.h"'
expect pass machine/pc/machine.cpp '#include "../core/clock.h"'
expect pass machine/lines/null_modem.cpp '#include "machine/core/board.h"'
expect pass machine/host/host_bridge.cpp '#include "machine/core/line.h"'
expect pass machine/startup/pc_env.cpp '#include "machine/pc/machine.h"'
expect pass machine/startup/pc_env.cpp '#include "machine/host/host_line.h"'
expect pass machine/startup/pc_env.cpp '#include "machine/lines/sensor_board.h"'
expect pass machine/heapfault/heap_wrap.cpp '#include "machine/heapfault/heap.h"'
expect pass metrics/day_plot.cpp '#include "plot/plot.h"'

[ "$failures" -eq 0 ] || exit 1
echo "layer check: every planted include judged as expected"

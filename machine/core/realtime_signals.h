// The real-time signals reserved on the modelled PC, listed once: the machine's own and the
// one it leaves to the program it runs. Each is an offset from SIGRTMIN, which the C library
// fixes only at run time (it keeps the lowest real-time signals for its threads).
#pragma once

#include <csignal>

namespace pc {

enum class RealtimeSignal {
    // The doorbell the watchdog rings when the CPU's flow has stayed away from delivery points.
    doorbell = 1,
    // The watchdog's own tick, directed at its thread, which keeps it blocked and waits for it.
    watch = 2,
    // The program's own, which the machine never sends, blocks or handles.
    program = 3,
};

inline int realtimeSignal(RealtimeSignal which) {
    return SIGRTMIN + static_cast<int>(which);
}

}  // namespace pc

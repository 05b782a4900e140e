// Small helpers for tests that build their own machines.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "machine/pc/machine.h"

namespace pc::testing {

// A manual-clock machine with no UARTs and no system timer unless asked.
inline MachineConfig bareConfig(bool systemTimer = false) {
    MachineConfig config;
    config.clock = ClockMode::kManual;
    config.systemTimer = systemTimer;
    return config;
}

// Points the vector of an IRQ line at a routine (as a program would through DPMI 0205h).
inline void hookIrq(Machine& machine, int irq, InterruptRoutine routine) {
    const int vector = irq < 8 ? 0x08 + irq : 0x70 + irq - 8;
    machine.dpmi().setVector(
        vector, FarAddress{DpmiHost::kCodeSelector, reinterpret_cast<std::uintptr_t>(routine)});
}

inline void unmaskAll(Machine& machine) {
    machine.out(0x21, 0x00);
    machine.out(0xA1, 0x00);
}

}  // namespace pc::testing

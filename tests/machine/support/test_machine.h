// Small helpers for tests that build their own machines.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "machine/core/machine.h"

namespace support {

// A manual-clock machine with no UARTs and no system timer unless asked.
inline pc::MachineConfig bareConfig(bool systemTimer = false) {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.systemTimer = systemTimer;
    return config;
}

// Points the vector of an IRQ line at a routine (as a program would through DPMI 0205h).
inline void hookIrq(pc::Machine& machine, int irq, pc::InterruptRoutine routine) {
    const int vector = irq < 8 ? 0x08 + irq : 0x70 + irq - 8;
    machine.dpmi().setVector(vector, pc::FarAddress{pc::DpmiHost::kCodeSelector,
                                                    reinterpret_cast<std::uintptr_t>(routine)});
}

inline void unmaskAll(pc::Machine& machine) {
    machine.out(0x21, 0x00);
    machine.out(0xA1, 0x00);
}

}  // namespace support

// A booted manual-clock machine for the tests of the IRQ vector manager and the tick timers,
// and helpers shared by both.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "interrupts/platform.h"
#include "machine/core/machine.h"
#include "support/assertion_report.h"

namespace support {

// The PC's vector for an IRQ line, spelled out here rather than taken from the code under test.
inline int VectorOf(int nIrq) {
    return nIrq < 8 ? 0x08 + nIrq : 0x70 + nIrq - 8;
}

// Machine with the manual clock, no UARTs, every IRQ line unmasked at both controllers. The
// system timer runs only when asked for, so that tests of other lines see no IRQ 0.
class MachineTest : public ::testing::Test {
  protected:
    explicit MachineTest(bool bSystemTimer = false) : machine_(Config(bSystemTimer)) {}

    void SetUp() override {
        machine_.boot();
        PortOut(0x21, 0x00);
        PortOut(0xA1, 0x00);
    }

    // A rising and a falling edge on the line, from the CPU thread: the interrupt is taken in
    // between, while the line is high.
    void Pulse(int nIrq) {
        machine_.setIrqLine(nIrq, true);
        machine_.setIrqLine(nIrq, false);
    }

    // What the PC had at a vector before anything was hooked.
    pc::FarAddress Vector(int nIrq) { return machine_.dpmi().vector(VectorOf(nIrq)); }

    std::uint8_t MasterIsr() { return machine_.pic().master().isr(); }
    std::uint8_t SlaveIsr() { return machine_.pic().slave().isr(); }

    static pc::MachineConfig Config(bool bSystemTimer) {
        pc::MachineConfig config;
        config.clock = pc::ClockMode::kManual;
        config.systemTimer = bSystemTimer;
        return config;
    }

    pc::Machine machine_;
};

}  // namespace support

// A booted manual-clock machine with UARTs for the UART and line tests, and register values
// that print decoded in failure messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "machine/core/machine.h"
#include "machine/lines/null_modem.h"
#include "machine/lines/scripted_peer.h"
#include "machine/support/test_machine.h"
#include "machine/uart/uart.h"

namespace support {

// Register offsets, as a driver would name them.
enum : int {
    kRbr = 0,
    kThr = 0,
    kIer = 1,
    kIir = 2,
    kFcr = 2,
    kLcr = 3,
    kMcr = 4,
    kLsr = 5,
    kMsr = 6,
    kScr = 7
};

// A register value that prints with its bits named: EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x61)).
struct Reg {
    Reg(int offset, std::uint8_t value) : offset(offset), value(value) {}
    int offset;
    std::uint8_t value;
    bool operator==(const Reg& other) const { return value == other.value; }
};

inline void PrintTo(const Reg& reg, std::ostream* os) {
    *os << pc::uartRegisterText(reg.offset, reg.value);
}

// 2400 bit/s: divisor 48. LCR values used throughout.
constexpr std::uint16_t kDivisor2400 = 48;
constexpr std::uint16_t kDivisor9600 = 12;
constexpr std::uint8_t kLcr8N1 = 0x03;
constexpr std::uint8_t kLcr8N2 = 0x07;
constexpr std::uint8_t kLcr8E1 = 0x1B;
constexpr std::uint8_t kLcr8Mark = 0x2B;   // stick parity, bit always 1
constexpr std::uint8_t kLcr8Space = 0x3B;  // stick parity, bit always 0

struct RigOptions {
    pc::ChipKind kind = pc::ChipKind::k16550A;
    bool pacing = true;
    bool irqInLoopback = false;
    bool nullModem = false;  // two UARTs (3F8h IRQ 4 and 2F8h IRQ 3) on a null-modem cable
};

// One UART at 3F8h/IRQ 4 with a scripted peer on its line, or two UARTs on a null modem.
class UartRig {
  public:
    explicit UartRig(RigOptions options = {})
        : peer(pc::ScriptedPeer::make()), machine(makeConfig(options, peer)) {
        machine.boot();
    }

    pc::Uart& uart(int index = 0) { return machine.uart(index); }
    std::uint16_t base(int index = 0) const { return index == 0 ? 0x3F8 : 0x2F8; }

    std::uint8_t in(int offset, int index = 0) {
        return machine.in(static_cast<std::uint16_t>(base(index) + offset));
    }
    void out(int offset, std::uint8_t value, int index = 0) {
        machine.out(static_cast<std::uint16_t>(base(index) + offset), value);
    }
    Reg reg(int offset, int index = 0) { return Reg(offset, in(offset, index)); }

    // Divisor and format, as a driver programs them.
    void program(std::uint16_t divisor, std::uint8_t lcr, int index = 0) {
        out(kLcr, 0x80, index);
        out(0, static_cast<std::uint8_t>(divisor & 0xFF), index);
        out(1, static_cast<std::uint8_t>(divisor >> 8), index);
        out(kLcr, lcr, index);
    }

    pc::LineFormat format(int index = 0) { return uart(index).format(); }
    pc::Nanos charTime(int index = 0) { return format(index).charTime(); }
    void advance(pc::Nanos delta) { machine.clock().advance(delta); }
    bool irqLine(int irq = 4) {
        pc::MachineLock guard(machine.lock());
        return machine.pic().irqLevel(irq);
    }

    std::shared_ptr<pc::ScriptedPeer> peer;
    pc::Machine machine;

  private:
    static pc::MachineConfig makeConfig(const RigOptions& options,
                                        const std::shared_ptr<pc::ScriptedPeer>& peer) {
        pc::MachineConfig config;
        config.clock = pc::ClockMode::kManual;
        config.systemTimer = false;
        config.pacing = options.pacing;
        config.idleAdvancesClock = false;
        if (options.nullModem) {
            auto [a, b] = pc::NullModem::make();
            config.uarts.push_back(pc::UartSpec{0x3F8, 4, options.kind, a, options.irqInLoopback});
            config.uarts.push_back(pc::UartSpec{0x2F8, 3, options.kind, b, options.irqInLoopback});
        } else {
            config.uarts.push_back(
                pc::UartSpec{0x3F8, 4, options.kind, peer, options.irqInLoopback});
        }
        return config;
    }
};

}  // namespace support

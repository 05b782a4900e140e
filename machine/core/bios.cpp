#include "bios.h"

#include <cstring>

#include "board.h"

namespace pc {

namespace {

template <int kIrq>
void biosIrqRoutine() {
    Board::current()->bios().irqRoutine(kIrq);
}

template <int... kIrqs>
constexpr std::array<InterruptRoutine, sizeof...(kIrqs)> makeRoutines(
    std::integer_sequence<int, kIrqs...>) {
    return {biosIrqRoutine<kIrqs>...};
}

constexpr auto kBiosRoutines = makeRoutines(std::make_integer_sequence<int, 16>{});

// The order in which a BIOS probes for serial ports; found ports are packed into the BIOS
// data area words in this order.
constexpr std::uint16_t kComProbeOrder[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

int vectorOfIrq(int irq) {
    return irq < 8 ? 0x08 + irq : 0x70 + irq - 8;
}

}  // namespace

Bios::Bios(Board& machine) : machine_(machine), memory_(kLowMemorySize, 0) {}

void Bios::boot() {
    std::fill(memory_.begin(), memory_.end(), 0);
    int slot = 0;
    for (std::uint16_t base : kComProbeOrder) {
        for (const UartSpec& spec : machine_.config().uarts) {
            if (spec.base == base) {
                memory_[kBdaComPorts + 2 * slot] = static_cast<std::uint8_t>(base & 0xFF);
                memory_[kBdaComPorts + 2 * slot + 1] = static_cast<std::uint8_t>(base >> 8);
                ++slot;
                break;
            }
        }
    }
    for (int irq = 0; irq < 16; ++irq) {
        machine_.dpmi().setVector(vectorOfIrq(irq),
                                  FarAddress{DpmiHost::kHostCodeSelector,
                                             reinterpret_cast<std::uintptr_t>(kBiosRoutines[irq])});
    }
}

std::uint32_t Bios::tickCount() const {
    std::uint32_t ticks;
    std::memcpy(&ticks, &memory_[kBdaTickCount], sizeof ticks);
    return ticks;
}

void Bios::setTickCount(std::uint32_t ticks) {
    std::memcpy(&memory_[kBdaTickCount], &ticks, sizeof ticks);
}

void Bios::irqRoutine(int irq) {
    if (irq == 0) {
        // Time of day: one tick more; at 24 hours back to 0 with the midnight flag set.
        ++timerRuns_;
        std::uint32_t ticks = tickCount() + 1;
        if (ticks >= kTicksPerDay) {
            ticks = 0;
            memory_[kBdaMidnight] = 1;
        }
        setTickCount(ticks);
        machine_.out(0x20, 0x20);
        return;
    }
    if (irq == 7) {
        // A spurious IRQ 7 has no ISR bit: acknowledge only a real one.
        machine_.out(0x20, 0x0B);
        const std::uint8_t isr = machine_.in(0x20);
        machine_.out(0x20, 0x0A);
        if (isr & 0x80) {
            machine_.out(0x20, 0x20);
        }
        return;
    }
    if (irq == 15) {
        // A spurious IRQ 15 is in service at the master (line 2) only.
        machine_.out(0xA0, 0x0B);
        const std::uint8_t isr = machine_.in(0xA0);
        machine_.out(0xA0, 0x0A);
        if (isr & 0x80) {
            machine_.out(0xA0, 0x20);
        }
        machine_.out(0x20, 0x20);
        return;
    }
    if (irq >= 8) {
        machine_.out(0xA0, 0x20);
    }
    machine_.out(0x20, 0x20);
}

SystemTimer::SystemTimer(Board& machine)
    : machine_(machine),
      irq0_(machine.pic().connect(0)),
      rise_(onRise, this),
      fall_(onFall, this) {}

void SystemTimer::start() {
    machine_.clock().armAfter(rise_, kTimerPeriod);
}

void SystemTimer::stop() {
    Clock& clock = machine_.clock();
    clock.disarm(rise_);
    clock.disarm(fall_);
    irq0_.drive(false);
}

void SystemTimer::disarmFall() {
    machine_.clock().disarm(fall_);
}

void SystemTimer::onRise(void* self) {
    auto* timer = static_cast<SystemTimer*>(self);
    Clock& clock = timer->machine_.clock();
    const Nanos due = timer->rise_.due();
    // The falling edge of the last period, should it not have run because its request was
    // taken: the line goes low first, so that this period makes a rising edge.
    timer->irq0_.drive(false);
    ++timer->ticks_;
    clock.arm(timer->fall_, due + kTimerPeriod / 2);
    clock.arm(timer->rise_, due + kTimerPeriod);
    timer->irq0_.drive(true);
}

void SystemTimer::onFall(void* self) {
    static_cast<SystemTimer*>(self)->irq0_.drive(false);
}

}  // namespace pc

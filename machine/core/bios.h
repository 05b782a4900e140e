// Low memory, the BIOS data area, the BIOS's interrupt routines and the system timer.
//
// The first megabyte is readable by the program (ReadLowMemory). The BIOS data area holds the
// serial base ports at 0040:0000 to 0007, filled as a BIOS fills them: the ports found, probed
// in the order 3F8h, 2F8h, 3E8h, 2E8h, packed into consecutive words, 0 where none; the tick
// count at 0040:006C and the midnight flag at 0040:0070.
//
// The routines at vectors 08h to 0Fh and 70h to 77h before any program hooks them: IRQ 0's
// keeps the time of day and sends EOI; the others send EOI to the right controller or
// controllers (IRQ 7 and 15 first check ISR, so that a spurious request is not acknowledged).
//
// The system timer: channel 0 of the interval timer in mode 3 at 1193182/65536 Hz, a square
// wave on IRQ 0 (high for half a period, low for the other half). One clock event per tick: the
// rising edge. The falling edge matters only while the request is still waiting in IRR (the
// 8259A drops it then: a tick is lost when the flag stays off for more than half a period); it
// is armed with the rising edge and disarmed when the CPU takes the request, so a machine
// that takes its ticks runs one event per tick, and the line is dropped at the next rising edge.
#pragma once

#include <cstdint>
#include <vector>

#include "clock.h"
#include "pic.h"

namespace pc {

class Board;

constexpr std::uint32_t kLowMemorySize = 1u << 20;
constexpr std::uint32_t kBdaComPorts = 0x400;
constexpr std::uint32_t kBdaTickCount = 0x46C;
constexpr std::uint32_t kBdaMidnight = 0x470;
constexpr std::uint32_t kTicksPerDay = 0x1800B0;
// 65536 / 1193182 s.
constexpr Nanos kTimerPeriod = 54925493;

class Bios {
  public:
    explicit Bios(Board& machine);

    // Boot: fill the BIOS data area and point the IRQ vectors at the BIOS routines.
    void boot();

    std::uint8_t* lowMemory() { return memory_.data(); }
    std::uint32_t tickCount() const;  // 0040:006C
    std::uint8_t midnightFlag() const { return memory_[kBdaMidnight]; }
    void setTickCount(std::uint32_t ticks);  // test API

    // The BIOS's routine for IRQ 0 to 15 (CPU thread, as an interrupt routine).
    void irqRoutine(int irq);
    std::uint64_t timerRoutineRuns() const { return timerRuns_; }

  private:
    Board& machine_;
    std::vector<std::uint8_t> memory_;
    std::uint64_t timerRuns_ = 0;
};

class SystemTimer {
  public:
    explicit SystemTimer(Board& machine);
    void start();  // lock held
    void stop();   // lock held
    // The CPU acknowledged IRQ 0 (lock held): the falling edge no longer matters.
    void requestTaken() { disarmFall(); }
    std::uint64_t ticks() const { return ticks_; }

  private:
    static void onRise(void* self);
    static void onFall(void* self);
    void disarmFall();
    Board& machine_;
    IrqDriver irq0_;  // the timer's output onto IRQ 0, high for the first half of each period
    ClockEvent rise_;
    ClockEvent fall_;
    std::uint64_t ticks_ = 0;
};

}  // namespace pc

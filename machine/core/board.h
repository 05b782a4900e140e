// The modelled PC's board: the CPU, the 8259A pair, the clock, the system timer, BIOS and low
// memory, the DPMI host, the I/O bus and the trace, everything but the UARTs, which the machine
// (machine/pc/machine.h) builds on it. A machine is a value (MachineConfig): which UARTs at
// which base and IRQ, which chip kind, what stands on each line, the clock mode and line
// pacing. Tests build the machines they need and boot them; the program boots the default PC.
//
// Threads: the thread that calls boot() is the CPU (cpu.h); it runs the program and every
// clock event. Other threads (host I/O threads, the CPU's watchdog in real-time mode) change
// device state only with the machine lock held, and never run system code.
//
// The board is reached by the system only through the platform services in interrupts/.
// Tests may use everything here, including the test APIs marked as such.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bios.h"
#include "clock.h"
#include "cpu.h"
#include "dpmi.h"
#include "line.h"
#include "machine_lock.h"
#include "pic.h"
#include "trace.h"

namespace pc {

// A device on the I/O bus. Called with the machine lock held, on the CPU thread.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t ioRead(std::uint16_t port) = 0;
    virtual void ioWrite(std::uint16_t port, std::uint8_t value) = 0;
};

enum class ChipKind : std::uint8_t { k8250, k16450, k16550, k16550A };

struct UartSpec {
    std::uint16_t base = 0x3F8;
    int irq = 4;
    ChipKind kind = ChipKind::k16550A;
    // What stands at the far end of the line; null: nothing (an idle, marking line with every
    // modem input low).
    std::shared_ptr<LineEnd> line;
    // Whether the UART's interrupt reaches the IRQ line while MCR loop-back is on. On an
    // adapter that gates INTR with the OUT2 pin it does not (the pin is forced inactive in
    // loop-back); integrated parts gate on the MCR bit and do.
    bool irqInLoopback = false;
};

struct MachineConfig {
    std::vector<UartSpec> uarts;  // UARTs not listed are absent: their ports read FFh
    ClockMode clock = ClockMode::kManual;
    // Characters take their programmed character time on the line. Off (benchmarks): a
    // transmitted character is on the far end at once.
    bool pacing = true;
    // Manual clock: a halted CPU lets time jump to the next armed event (as time passes for a
    // halted CPU until its next interrupt). Off: a halt returns at once and time stands still.
    bool idleAdvancesClock = true;
    bool systemTimer = true;  // IRQ 0 ticking
    // How far machine time may lag behind host time while the CPU is halted: a halted CPU
    // sleeps until its next event is due plus this budget, then runs everything due, each
    // event at its own machine time (cpu.h). The machine's own default is short enough for a 2400
    // bit/s line's characters to come one at a time; the program's start-up takes PC_LAG
    // (machine/startup/pc_env.h).
    Nanos lagBudget = kDefaultLagBudget;
    static constexpr Nanos kDefaultLagBudget = 4 * kMillisecond;
    // Manual clock, for tests of the budget: a halt moves time on to the next event plus the
    // budget, as a halted CPU on the real-time clock wakes that late, every event due by then
    // run at its own time. Off: to the next event itself.
    bool haltLagsOnManualClock = false;
    // When not empty, power-off writes the machine's counters to this file, one "name value"
    // a line: halts, wakes, interrupts, events, lag_max_us (the largest lag of an event's run
    // behind its due time, on the real-time clock).
    std::string statsPath;

    // COM1 3F8h/IRQ 4 and COM2 2F8h/IRQ 3, both 16550A with idle lines; COM3 and COM4 absent;
    // real-time clock.
    static MachineConfig defaultPc();
};

class Board {
  public:
    virtual ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Makes this the current machine, the calling thread its CPU, fills low memory, points the
    // vectors at the BIOS, powers the devices on and starts the clock.
    void boot();
    // Stops the clock and device threads, powers the line ends off (host devices restored).
    // Idempotent.
    void powerOff();
    bool booted() const { return booted_; }

    // The machine the platform services talk to; null before boot and after power-off.
    static Board* current() { return current_.load(std::memory_order_acquire); }
    MachineMutex& lock() { return lock_; }
    Cpu& cpu() { return cpu_; }
    PicPair& pic() { return pic_; }
    Clock& clock() { return clock_; }
    DpmiHost& dpmi() { return dpmi_; }
    Bios& bios() { return bios_; }
    SystemTimer& systemTimer() { return timer_; }
    const MachineConfig& config() const { return config_; }
    // The trace (PC_TRACE), or null when it is off (traceIn).
    Trace* trace() const { return traceIn(trace_); }
    void setTrace(std::unique_ptr<Trace> trace) { trace_ = std::move(trace); }  // before boot

    // The CPU's IN and OUT instructions (CPU thread). Each is a delivery point.
    std::uint8_t in(std::uint16_t port) {
        std::uint8_t value = 0;
        auto body = [this, port, &value] { value = ioRead(port); };
        cpu_.access(body);
        return value;
    }
    void out(std::uint16_t port, std::uint8_t value) {
        auto body = [this, port, value] { ioWrite(port, value); };
        cpu_.access(body);
    }

    // Bus wiring (before boot).
    void mapIo(std::uint16_t first, int count, IoDevice* device);

    // Test API: an access as the CPU would make it but without delivery (for model tests that
    // want to look at state between accesses).
    std::uint8_t peekIo(std::uint16_t port);
    void pokeIo(std::uint16_t port, std::uint8_t value);
    // Raises or lowers an IRQ line from outside any device (tests); on the CPU thread this is
    // a delivery point.
    void setIrqLine(int irq, bool level);

  protected:
    explicit Board(MachineConfig config);

    // The devices the machine builds on the board, powered on at boot once the board is ready
    // and before its clock runs, and powered off before the CPU leaves.
    virtual void powerOnDevices() {}
    virtual void powerOffDevices() {}

    // The slot the trace is set in, for the devices' contexts, which are built before it is set.
    const std::unique_ptr<Trace>& traceSlot() const { return trace_; }

  private:
    void writeStatistics() const;
    std::uint8_t ioRead(std::uint16_t port);
    void ioWrite(std::uint16_t port, std::uint8_t value);

    static inline std::atomic<Board*> current_{nullptr};

    MachineConfig config_;
    MachineMutex lock_;
    Cpu cpu_;
    Clock clock_;
    PicPair pic_;
    DpmiHost dpmi_;
    Bios bios_;
    SystemTimer timer_;
    std::unique_ptr<std::array<IoDevice*, 0x10000>> io_;
    bool booted_ = false;
    std::unique_ptr<Trace> trace_;  // written to the end by powerOff
};

// The program's PC: the program's start-up code (machine/startup) registers how it is powered
// on, before main; the platform powers it on when the program asks, after the program has
// checked its command line. False with *pError set when it cannot be powered on (nothing is
// left open then), or when no start-up code registered a way.
using ProgramPowerOn = bool (*)(std::string* pError);
void setProgramPowerOn(ProgramPowerOn powerOn);
bool powerOnProgramPc(std::string* pError);

// Holds the machine lock in device code and tests (std::lock_guard on Board::lock()).
using MachineLock = std::lock_guard<MachineMutex>;

}  // namespace pc

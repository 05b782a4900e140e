/*
 * Assembles a PC from its configuration, switches it on and off, and routes port accesses and IRQ
 * changes between CPU and devices. boot() readies the interrupt controllers and BIOS before
 * powering the UARTs and timer; powerOff() stops these, then writes the statistics and drops the
 * trace, and the destructor runs it too. Port accesses go to the interrupt controllers or through
 * a per-port device table. ioRead and ioWrite take no lock themselves, whereas peekIo and pokeIo
 * wrap them in the machine lock.
 */
#include "machine.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event_line.h"
#include "machine/uart/uart.h"

namespace pc {

namespace {

ProgramPowerOn gProgramPowerOn = nullptr;

bool isPicPort(std::uint16_t port) {
    return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1;
}

// 8259A masks as the BIOS leaves them: master lines 0 (timer), 1 (keyboard), 2 (cascade) and
// 6 (diskette) open, the serial lines 3 and 4 masked; slave lines all masked but 9 (the
// redirected IRQ 2) and 14 (the hard disk).
constexpr std::uint8_t kBootMasterMask = 0xB8;
// A set bit masks its line: BDh is 10111101b, whose clear bits 1 and 6 open IRQ 8 + 1 = 9 and 8 +
// 6 = 14.
constexpr std::uint8_t kBootSlaveMask = 0xBD;

const char* chipName(ChipKind kind) {
    switch (kind) {
        case ChipKind::k8250:
            return "8250";
        case ChipKind::k16450:
            return "16450";
        case ChipKind::k16550:
            return "16550";
        case ChipKind::k16550A:
            break;
    }
    return "16550A";
}

}  // namespace

// IRQs 4 and 3 arrive as vectors 08h + 4 = 0Ch and 0Bh, but kBootMasterMask keeps both masked
// until the program opens them.
MachineConfig MachineConfig::defaultPc() {
    MachineConfig config;
    config.clock = ClockMode::kRealTime;
    config.uarts.push_back(UartSpec{0x3F8, 4, ChipKind::k16550A, nullptr, false});
    config.uarts.push_back(UartSpec{0x2F8, 3, ChipKind::k16550A, nullptr, false});
    return config;
}

Machine::Machine(MachineConfig config)
    : config_(std::move(config)),
      cpu_(*this),
      clock_(*this, config_.clock),
      pic_(*this),
      bios_(*this),
      timer_(*this),
      io_(std::make_unique<std::array<IoDevice*, 0x10000>>()) {
    io_->fill(nullptr);
    for (const UartSpec& spec : config_.uarts) {
        uarts_.push_back(std::make_unique<Uart>(*this, spec));
    }
}

// Clearing the UARTs here destroys them under the lock and while the machine's other members still
// exist.
Machine::~Machine() {
    powerOff();
    MachineLock guard(lock_);
    uarts_.clear();
}

void Machine::boot() {
    if (booted_) {
        return;
    }
    cpu_.attachThread();
    // setImr stores the mask directly, so unlike a port write it neither records a trace event nor
    // recomputes INTR.
    pic_.master().setImr(kBootMasterMask);
    pic_.slave().setImr(kBootSlaveMask);
    bios_.boot();
    current_.store(this, std::memory_order_release);
    booted_ = true;
    if (Trace* trace = this->trace()) {
        // The trace starts with the wiring: which IRQ line each UART drives.
        for (const UartSpec& spec : config_.uarts) {
            TraceEvent e =
                traceEvent(clock_.machineTime(), TraceEvent::Kind::kUartWired, spec.base);
            e.irq = spec.irq;
            std::snprintf(e.name, sizeof e.name, "%s", chipName(spec.kind));
            trace->record(e);
        }
    }
    for (auto& uart : uarts_) {
        uart->powerOn();
    }
    {
        MachineLock guard(lock_);
        if (config_.systemTimer) {
            timer_.start();
        }
    }
    if (config_.clock == ClockMode::kRealTime) {
        cpu_.startWatchdog();
    }
}

void Machine::powerOff() {
    if (!booted_) {
        return;
    }
    cpu_.stopWatchdog();
    {
        MachineLock guard(lock_);
        timer_.stop();
    }
    for (auto& uart : uarts_) {
        uart->powerOff();
    }
    cpu_.detachThread();
    writeStatistics();
    Machine* self = this;
    // Clears the pointer only if it still names this machine, so another one booted since stays
    // current. A failed exchange overwrites its first argument, hence the local copy.
    current_.compare_exchange_strong(self, nullptr);
    booted_ = false;
    trace_.reset();  // every device stopped: the trace is complete
}

void Machine::writeStatistics() const {
    if (config_.statsPath.empty()) {
        return;
    }
    auto failed = [this] {
        writeEventLine(EventPriority::warning,
                       "PC_STATS=" + config_.statsPath + ": " + std::strerror(errno));
    };
    FILE* file = std::fopen(config_.statsPath.c_str(), "w");
    if (file == nullptr) {
        failed();
        return;
    }
    // Lateness is divided by 1000 to give microseconds: 12340 ns prints as 12.3.
    std::fprintf(file, "halts %llu\nwakes %llu\ninterrupts %llu\nevents %llu\nlag_max_us %.1f\n",
                 static_cast<unsigned long long>(cpu_.halts()),
                 static_cast<unsigned long long>(cpu_.wakes()),
                 static_cast<unsigned long long>(cpu_.interruptsTaken()),
                 static_cast<unsigned long long>(clock_.eventsRun()),
                 static_cast<double>(clock_.maxLateness()) / 1e3);
    // Output is buffered, so a full disk may show only when fclose flushes it.
    if (std::fclose(file) != 0) {
        failed();
    }
}

// Leaves booted_ set, so a later powerOff still runs in full.
void Machine::powerFail() {
    Machine* machine = current();
    if (machine == nullptr) {
        return;
    }
    for (auto& uart : machine->uarts_) {
        uart->powerFail();
    }
}

// A later mapping replaces an earlier one, and port numbers wrap at 16 bits: FFFFh with count 2
// covers FFFFh and 0. Mapping an interrupt controller port has no effect, since isPicPort is
// tested first.
void Machine::mapIo(std::uint16_t first, int count, IoDevice* device) {
    for (int i = 0; i < count; ++i) {
        (*io_)[static_cast<std::uint16_t>(first + i)] = device;
    }
}

std::uint8_t Machine::ioRead(std::uint16_t port) {
    if (isPicPort(port)) {
        return pic_.ioRead(port);
    }
    IoDevice* device = (*io_)[port];
    return device != nullptr ? device->ioRead(port) : 0xFF;  // nothing drives the bus
}

void Machine::ioWrite(std::uint16_t port, std::uint8_t value) {
    if (isPicPort(port)) {
        pic_.ioWrite(port, value);
        return;
    }
    IoDevice* device = (*io_)[port];
    if (device != nullptr) {
        device->ioWrite(port, value);
    }
}

// Performs a real device read, with any side effects that has.
std::uint8_t Machine::peekIo(std::uint16_t port) {
    MachineLock guard(lock_);
    return ioRead(port);
}

void Machine::pokeIo(std::uint16_t port, std::uint8_t value) {
    MachineLock guard(lock_);
    ioWrite(port, value);
}

void Machine::setIrqLine(int irq, bool level) {
    {
        MachineLock guard(lock_);
        pic_.setIrq(irq, level);
    }
    // Runs after the lock is released, and only on the CPU's own thread; other threads just change
    // the line.
    if (cpu_.onCpuThread()) {
        cpu_.deliverPending();
    }
}

void setProgramPowerOn(ProgramPowerOn powerOn) {
    gProgramPowerOn = powerOn;
}

// pError must not be null when no start-up function is set.
bool powerOnProgramPc(std::string* pError) {
    if (gProgramPowerOn == nullptr) {
        *pError = "the program has no start-up code for its PC";
        return false;
    }
    return gProgramPowerOn(pError);
}

}  // namespace pc

// Helpers for the host line end tests: a stand-in for the UART's line side that records what
// reaches it, a booted manual-clock machine to give it a lock and a clock, and bounded waits
// for what the bridge's I/O thread does on its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupts/platform.h"
#include "machine/core/line.h"
#include "machine/pc/machine.h"
#include "machine/support/test_machine.h"

namespace support {

// The UART's side of a line as the far end sees it. Every call comes with the machine lock
// held, as from the UART.
class RecordingPort : public pc::LinePort {
  public:
    explicit RecordingPort(pc::Machine& machine) : machine_(machine) {
        frames.reserve(1024);
        times.reserve(1024);
        inputs.reserve(1024);
    }
    void receive(const pc::Frame& frame) override {
        frames.push_back(frame);
        times.push_back(machine_.clock().now());
    }
    void setModemInputs(const pc::ModemInputs& value) override { inputs.push_back(value); }
    pc::LineFormat format() const override { return lineFormat; }
    bool dtr() const override { return false; }
    bool rts() const override { return false; }
    pc::Machine& machine() override { return machine_; }

    // Read these with the machine lock held.
    std::vector<pc::Frame> frames;
    std::vector<pc::Nanos> times;  // machine time of each frame
    std::vector<pc::ModemInputs> inputs;
    pc::LineFormat lineFormat{48, 8, true, pc::Parity::kNone, false};  // 2400 bit/s 8N2

  private:
    pc::Machine& machine_;
};

// Waits up to two seconds (real time) for pred, which runs with the machine lock held.
inline bool waitFor(pc::Machine& machine, const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            pc::MachineLock guard(machine.lock());
            if (pred()) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits (real time) for pred without the machine lock.
inline bool waitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A booted machine with no UARTs and a line end attached to a RecordingPort.
class LineHarness {
  public:
    LineHarness() : machine(bareConfig()), port(machine) { machine.boot(); }
    ~LineHarness() {
        if (line != nullptr) {
            line->powerOff();
            pc::MachineLock guard(machine.lock());
            line->detach();
        }
        machine.powerOff();
    }

    void start(std::shared_ptr<pc::LineEnd> lineEnd) {
        line = std::move(lineEnd);
        {
            pc::MachineLock guard(machine.lock());
            line->attach(port);
        }
        line->powerOn();
    }

    // Moves the manual clock on until count frames have arrived (or two seconds passed).
    bool receiveFrames(std::size_t count) {
        return waitUntil([&] {
            machine.clock().advance(pc::kMillisecond);
            pc::MachineLock guard(machine.lock());
            return port.frames.size() >= count;
        });
    }

    std::size_t framesSeen() {
        pc::MachineLock guard(machine.lock());
        return port.frames.size();
    }

    pc::Machine machine;
    RecordingPort port;
    std::shared_ptr<pc::LineEnd> line;
};

// The last byte QuietReceiver's routine read (-1: none yet).
inline std::atomic<int> gQuietByte{-1};

inline void quietReceiverRoutine() {
    while ((PortIn(0x3F8 + 2) & 0x01) == 0) {
        if (PortIn(0x3F8 + 5) & 0x01) {
            gQuietByte.store(PortIn(0x3F8));
        }
    }
    PortOut(0x20, 0x20);
}

// A real-time machine with `line` on a 16550A at 0x3F8, IRQ 4, 115200 bit/s, its receive
// interrupt on and no system timer: nothing is armed on its clock, so a halted CPU wakes only
// for what arrives on the line (or for an IRQ raised from outside).
class QuietReceiver {
  public:
    explicit QuietReceiver(std::shared_ptr<pc::LineEnd> line) : machine(config(std::move(line))) {
        machine.boot();
        hookIrq(machine, 4, quietReceiverRoutine);
        machine.out(0x3F8 + 3, 0x80);
        machine.out(0x3F8 + 0, 1);  // 115200 bit/s
        machine.out(0x3F8 + 1, 0);
        machine.out(0x3F8 + 3, 0x03);
        machine.out(0x3F8 + 4, 0x08);  // OUT2
        machine.out(0x3F8 + 1, 0x01);
        unmaskAll(machine);
    }
    ~QuietReceiver() { machine.powerOff(); }

    // Runs the program's idle flow, which halts, until a byte has come or until `peer` (on a
    // thread of its own) has done its part and five more seconds have passed, when an IRQ
    // raised from outside ends the halt. The byte, or -1.
    int awaitByte(const std::function<void()>& peer) {
        gQuietByte.store(-1);
        std::atomic<bool> done{false};
        std::atomic<bool> rescued{false};
        std::thread other([&] {
            peer();
            for (int i = 0; i < 100 && !done.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            rescued.store(true);
            machine.setIrqLine(5, true);
        });
        while (gQuietByte.load() < 0 && !rescued.load()) {
            InterruptsOff();
            InterruptsOn();
        }
        done.store(true);
        other.join();
        return gQuietByte.load();
    }

    pc::Machine machine;

  private:
    static pc::MachineConfig config(std::shared_ptr<pc::LineEnd> line) {
        pc::MachineConfig config;
        config.clock = pc::ClockMode::kRealTime;
        config.systemTimer = false;
        config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, std::move(line)});
        return config;
    }
};

}  // namespace support

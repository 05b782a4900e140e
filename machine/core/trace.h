// The machine's trace: one line per event at the UARTs, the 8259A pair, the lines and the host
// line ends, each with the machine time in microseconds, written to a file by a thread of its
// own (PC_TRACE=FILE).
//
// Recording never blocks and never fails: an event is copied into a bounded ring and the
// writer thread formats and writes it later. When the ring is full the event is dropped and
// counted, and a line "... N events dropped" stands where they were lost. A write error (a
// full disk) stops the writing, not the machine: events are then consumed unwritten and the
// error is reported once when the trace closes. Off, the machine holds no Trace and each
// recording point costs one test of a null pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "machine/lines/line.h"

namespace pc {

struct TraceEvent {
    enum class Kind : std::uint8_t {
        kRegisterRead,   // port: UART base; offset, dlab, value
        kRegisterWrite,  // the same
        kIrqRaised,      // irq: a rising edge at the 8259A pair's input
        kIrqLowered,     // irq
        kAcknowledge,    // irq, vector, depth (interrupts in service afterwards)
        kEoi,            // controller (0 master, 1 slave), irq ended (-1: none), depth
        kFrameSent,      // port, data, sent: the frame the UART put on the line
        kFrameReceived,  // port, data (as the receiver sampled it), errors (LSR PE FE BI),
                         // received (the receiver's format), sentData and sent (the frame
                         // that came)
        kModemOutputs,   // port, dtr, rts (as driven onto the line)
        kModemInputs,    // port, inputs
        kHostLineLost,   // name: a host line end lost its device
        kHostLineBack,   // name: and has it back
        kDropped,        // count: events lost before this point
    };
    Nanos time = 0;  // machine time
    Kind kind = Kind::kRegisterRead;
    std::uint16_t port = 0;
    std::uint8_t offset = 0;
    bool dlab = false;
    std::uint8_t value = 0;
    int irq = 0;
    std::uint8_t vector = 0;
    int controller = 0;
    int depth = 0;
    std::uint16_t data = 0;
    std::uint16_t sentData = 0;
    std::uint8_t errors = 0;
    LineFormat sent;
    LineFormat received;
    bool dtr = false;
    bool rts = false;
    ModemInputs inputs;
    std::uint64_t count = 0;
    char name[64] = {};  // a host device's name, cut to fit
};

// An event of kind at time, at the UART whose base port is port (0: none).
inline TraceEvent traceEvent(Nanos time, TraceEvent::Kind kind, std::uint16_t port = 0) {
    TraceEvent e;
    e.time = time;
    e.kind = kind;
    e.port = port;
    return e;
}

// One event as a line of the trace, without the line end.
std::string formatTraceEvent(const TraceEvent& event);

class Trace {
  public:
    // Opens path for writing (truncated) and starts the writer thread; null with *pError set
    // ("PC_TRACE=PATH: reason") when the file cannot be opened. capacity: events the ring
    // holds (rounded up to a power of two).
    static std::unique_ptr<Trace> open(const std::string& path, std::string* pError,
                                       std::size_t capacity = kDefaultCapacity);
    // Writes what is left, the dropped count, and closes the file; a write error is reported
    // on standard error.
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Any thread; never blocks on the writer (recorders only wait for each other, for the
    // copy of one event).
    void record(const TraceEvent& event);

    // Test API: events dropped so far for want of room.
    std::uint64_t dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }
    // Test API: stops or resumes the writer's taking of events, so a test can fill the ring.
    void holdWriter(bool hold) { held_.store(hold, std::memory_order_release); }

    // A quarter of a second of events at the busiest a 115200 bit/s line makes (some ten
    // events a character: the frame, the IRQ line, acknowledge, EOI, the register reads),
    // while the writer takes them every few milliseconds; some 6 MB.
    static constexpr std::size_t kDefaultCapacity = 1 << 15;

  private:
    Trace(std::FILE* file, std::string path, std::size_t capacity);
    void write();  // the writer thread
    bool push(const TraceEvent& event);

    std::FILE* file_;
    std::string path_;
    std::vector<TraceEvent> ring_;
    std::size_t mask_;
    std::atomic<std::uint64_t> head_{0};             // next slot to fill (recorders)
    std::atomic<std::uint64_t> tail_{0};             // next slot to write (the writer)
    std::atomic_flag recording_ = ATOMIC_FLAG_INIT;  // one recorder at a time
    std::uint64_t pendingDrops_ = 0;  // dropped since the last marker (recorders only)
    Nanos lastTime_ = 0;              // of the last event recorded (recorders only)
    std::atomic<std::uint64_t> droppedTotal_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    int writeError_ = 0;  // errno of the first failed write (writer only)
    std::thread writer_;
};

}  // namespace pc

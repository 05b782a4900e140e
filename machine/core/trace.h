// The machine's trace: one line per event at the UARTs, the 8259A pair, the lines and the host
// line ends, each with the machine time in microseconds, written to a file by a thread of its
// own (PC_TRACE=FILE). At boot it first says which IRQ line each UART drives.
//
// Recording never blocks and never fails: an event is copied into a bounded ring and the
// writer thread formats and writes it later. When the ring is full the event is dropped and
// counted, and a line "... N events dropped" stands where they were lost. A write error (a
// full disk, a reader gone) stops the writing, not the machine: events are then consumed
// unwritten and the error is reported once when the trace closes. Off, the machine holds no
// Trace and each recording point costs one test of a null pointer.
//
// The file is opened without blocking: a FIFO without a reader is refused, and the writer
// never waits in a write on a FIFO whose reader does not read (the ring fills and events are
// dropped instead). Closing waits for the writer at most kCloseWait: what it cannot write by
// then is given up, and a writer held in a write that cannot be interrupted (a file system
// that does not answer) is left to finish on its own.
//
// Kinds of events (TraceKind) can be left out when the trace is opened; the lines that say
// how the UARTs are wired and the dropped markers are always written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clock.h"
#include "line.h"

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
        kMaskWrite,      // controller, value (the new IMR), oldMask (the IMR before)
        kUartWired,      // port, irq, name (the chip): which line a UART drives, at boot
        kDropped,        // count: events lost before this point
    };
    Nanos time = 0;  // machine time
    Kind kind = Kind::kRegisterRead;
    std::uint16_t port = 0;
    std::uint8_t offset = 0;
    bool dlab = false;
    std::uint8_t value = 0;
    std::uint8_t oldMask = 0;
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

// The kinds of events a trace can keep or leave out, one bit each in a kind set.
enum class TraceKind : std::uint8_t {
    kUart,   // UART register accesses
    kLine,   // frames sent and received on the lines
    kModem,  // modem lines driven and received
    kIrq,    // IRQ lines raised and lowered (IRQ 0 aside)
    kPic,    // acknowledges, EOIs and mask changes at the 8259A pair (IRQ 0's aside)
    kTimer,  // the system timer's IRQ 0: its line, acknowledges and EOIs
    kHost,   // host line ends lost and back
};
constexpr int kTraceKinds = 7;
constexpr unsigned kAllTraceKinds = (1u << kTraceKinds) - 1;
constexpr unsigned traceKindBit(TraceKind kind) {
    return 1u << static_cast<unsigned>(kind);
}
// The kind set an event belongs to: one bit, or every bit for the lines always written.
unsigned traceKindsOf(const TraceEvent& event);
// The kind named name ("uart", "timer", ...); false when it names none.
bool traceKindByName(const std::string& name, TraceKind* pKind);
// The names of every kind, for messages: "uart, line, modem, irq, pic, timer, host".
std::string traceKindNames();

class Trace {
  public:
    // Opens path for writing (truncated) without blocking and starts the writer thread; null
    // with *pError set to the reason when the file cannot be opened (a FIFO without a
    // reader included). capacity: events the ring holds (rounded up to a power of two); kinds:
    // the kind set kept (events of other kinds are not recorded).
    static std::unique_ptr<Trace> open(const std::string& path, std::string* pError,
                                       std::size_t capacity = kDefaultCapacity,
                                       unsigned kinds = kAllTraceKinds);
    // Writes what is left and the dropped count within kCloseWait, and closes the file; a
    // write error, or what could not be written in time, is reported on standard error.
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Any thread; never blocks on the writer (recorders only wait for each other, for the
    // copy of one event). An event of a kind left out costs the test of its kind.
    void record(const TraceEvent& event) {
        if ((traceKindsOf(event) & kinds_) != 0) {
            push(event);
        }
    }

    // Test API: events dropped so far for want of room.
    std::uint64_t dropped() const;
    // Test API: stops or resumes the writer's taking of events, so a test can fill the ring.
    void holdWriter(bool hold);

    // A quarter of a second of events at the busiest a 115200 bit/s line makes (some ten
    // events a character: the frame, the IRQ line, acknowledge, EOI, the register reads),
    // while the writer takes them every few milliseconds; some 6 MB.
    static constexpr std::size_t kDefaultCapacity = 1 << 15;
    // How long closing waits for the writer to write what is left: well inside the second in
    // which a stop signal ends the program.
    static constexpr Nanos kCloseWait = 200 * kMillisecond;

  private:
    struct Shared;  // the ring and the file: the writer holds them as long as it runs
    Trace(std::shared_ptr<Shared> shared, unsigned kinds);
    void push(const TraceEvent& event);

    std::shared_ptr<Shared> shared_;
    unsigned kinds_;
};

// The trace in its slot, or null when it is off: every recording point tests this first. Built
// without it (CORVANE_TRACE=OFF, for measuring what the test costs), always null.
inline Trace* traceIn(const std::unique_ptr<Trace>& slot) {
#ifdef PC_TRACE_BUILT_OUT
    (void)slot;
    return nullptr;
#else
    return slot.get();
#endif
}

}  // namespace pc

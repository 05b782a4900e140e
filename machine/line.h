// A UART's serial line: the frames that travel on it and the two interfaces through which a
// modelled UART and whatever stands at the far end of its line meet.
//
//   UART  --(LineEnd: transmit, break, DTR/RTS, format)-->  far end
//   UART  <--(LinePort: receive, modem inputs)-----------   far end
//
// Far ends: nothing (an idle, marking line), a null-modem cable to another modelled UART, a
// scripted peer for tests, the simulated sensor board, host devices (pty, tty, TCP).
//
// Threading: every call in both directions is made with the machine lock held. A far end that
// acts on its own (sends characters at a pace, watches a host device) does so from ClockEvents
// (see clock.h) or from a thread of its own that takes the machine lock. None of these calls
// may allocate on the UART's side of a call that starts from a register access, since register
// accesses can come from interrupt routines.
#pragma once

#include <cstdint>

#include "clock.h"

namespace pc {

class Machine;

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };

// Rate and character format as programmed into a UART (divisor latch and LCR).
struct LineFormat {
    std::uint16_t divisor = 0;  // 115200 / divisor bit/s; 0 = not programmed (undefined rate)
    int dataBits = 5;           // 5 to 8
    bool twoStopBits = false;   // LCR bit 2: 2 stop bits (1.5 with 5 data bits)
    Parity parity = Parity::kNone;
    bool breakOn = false;  // LCR bit 6: transmitter held at space

    // Bits in one frame counted in half bits (start, data, parity, stop), so that 1.5 stop
    // bits are exact.
    int halfBitsPerFrame() const;
    // Duration of one bit and of one character (frame) on the line.
    Nanos bitTime() const;
    Nanos charTime() const;
    bool operator==(const LineFormat&) const = default;
};

// One character as it travels the wire: the bits exactly as the sender put them on the line,
// at the sender's rate. A receiver programmed with another rate or format decodes what it
// samples, which gives framing errors, parity errors and garbage as a real wire would.
struct Frame {
    LineFormat format;          // the sender's rate and format
    std::uint16_t data = 0;     // data bits as sent, LSB first (format.dataBits wide)
    bool parityBit = false;     // the parity bit as sent (meaningful when format.parity != kNone)
    bool stopBitsValid = true;  // false: the stop bit was sent as space (a framing error)
    bool isBreak = false;       // the line was held at space for at least one whole frame
};

struct ModemInputs {
    bool cts = false;
    bool dsr = false;
    bool ri = false;
    bool dcd = false;
    bool operator==(const ModemInputs&) const = default;
};

// The UART's line side, as the far end sees it. Implemented by the UART model.
class LinePort {
  public:
    virtual ~LinePort() = default;
    // A frame has just finished arriving at the receiver (its last stop bit is complete).
    virtual void receive(const Frame& frame) = 0;
    // The far end's modem outputs, as the UART's inputs CTS, DSR, RI and DCD.
    virtual void setModemInputs(const ModemInputs& inputs) = 0;
    // What the UART has programmed now.
    virtual LineFormat format() const = 0;
    virtual bool dtr() const = 0;
    virtual bool rts() const = 0;
    virtual Machine& machine() = 0;
};

// The far end of a line, as the UART sees it. Implemented by every line end.
class LineEnd {
  public:
    virtual ~LineEnd() = default;
    // At boot, before the CPU runs. The port stays valid until detach().
    virtual void attach(LinePort& port) = 0;
    virtual void detach() {}
    // The UART's transmitter has just finished sending a frame onto the line.
    virtual void transmit(const Frame& frame) = 0;
    // DTR and RTS as the UART drives them (MCR bits 0 and 1; inactive in loop-back).
    virtual void modemOutputs(bool dtr, bool rts) {
        (void)dtr;
        (void)rts;
    }
    // The UART's divisor or LCR (including its break bit) changed.
    virtual void formatChanged(const LineFormat& format) { (void)format; }
    // Power on and off, lock NOT held: start or stop threads, open or close host devices.
    virtual void powerOn() {}
    virtual void powerOff() {}
    // The program is dying abnormally (a signal, an abort): restore host state that must not
    // be left behind, using async-signal-safe calls only.
    virtual void powerFail() {}
};

}  // namespace pc

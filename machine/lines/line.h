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

#include "machine/core/clock.h"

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

// The frame a sender programmed with format puts on the line for data: data masked to the
// format's width, the parity bit the format calls for, valid stop bits.
Frame makeFrame(const LineFormat& format, std::uint16_t data);
// The parity bit format sends with data (false when the format has no parity).
bool parityBitFor(const LineFormat& format, std::uint16_t data);

// One character as a receiver sampled it off the line.
struct SampledChar {
    std::uint8_t data = 0;       // the receiver's data bits, LSB first (upper bits 0)
    bool parityError = false;    // the parity bit sampled disagrees with the receiver's parity
    bool framingError = false;   // the (first) stop bit was sampled as space
    bool breakDetected = false;  // every sample of the character was space: data is 0
};

// A frame holds few falling edges (the start bit and at most one per pair of data and parity
// bits), and a receiver starts a character only on a falling edge, so no frame gives more
// characters than this.
constexpr int kMaxSampledChars = 8;

// What a receiver programmed with `receiver` samples from frame: the sender's bit stream
// (at the sender's rate, marking before and after the frame) is sampled as a UART does it:
// a falling edge starts a character, the start bit is confirmed at its middle (a false start
// is ignored), data, parity and the first stop bit are sampled at their middles, and the
// receiver then hunts for the next falling edge (after a break, once the line has returned to
// mark). Matching formats give the frame's data back; a rate or format mismatch gives the
// garbage and the framing and parity errors a wire would. Writes up to kMaxSampledChars
// characters to pOut and returns their count (0 when nothing resembling a start bit arrived).
int sampleFrame(const LineFormat& receiver, const Frame& frame, SampledChar* pOut);

// A frame on the line with the time its start bit began.
struct TimedFrame {
    Frame frame;
    Nanos start = 0;
    Nanos end() const { return start + frame.format.charTime(); }
};

// One character sampled off a stretch of line, with the frame its start bit fell in.
struct LineChar {
    SampledChar ch;
    int frame = 0;  // index into the stretch's frames
};

// The most frames a stretch of line holds: a receiver's character at 50 bit/s spans some 2,300
// frames at 115200, but a receiver this far off a sender's rate decodes garbage all the same,
// and a stretch this long is sampled as far as its frames reach.
constexpr int kMaxLineFrames = 8;

// What a receiver samples from a stretch of line: count frames in time order (each starting no
// earlier than the last ended), marking between them and after, hunting for a start bit from
// time `from`. A receiver slower than its sender samples across frames, so a character may take
// its bits from several of them. The line's levels are known up to `horizon`: a character with
// a sample at or after it is left undecided. Writes up to maxOut characters and gives their
// count; *pResume is where the receiver hunts on (the start bit of the undecided character, or
// after the last sample taken), *pUndecided the time of the undecided character's last sample
// (0 when there is none). As sampleFrame for a single frame with no horizon.
int sampleLine(const LineFormat& receiver, const TimedFrame* frames, int count, Nanos from,
               Nanos horizon, LineChar* pOut, int maxOut, Nanos* pResume, Nanos* pUndecided);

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
    // The UART's transmitter has just finished sending a frame onto the line. A break the
    // UART holds (LCR bit 6) arrives here once, as a frame with isBreak set, one character
    // time after it began; the break bit's edges also come through formatChanged, for line
    // ends that hold a break on a host device rather than pass characters.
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
    // A line end on a host device, on the real-time clock: the descriptor that becomes
    // readable when characters arrive from the host, for the CPU to wait on while halted and
    // to look at while running; -1 while there is nothing to read (the device is down, or the
    // line end has no room). Any thread, no lock.
    virtual int arrivalFd() const { return -1; }
    // CPU thread, lock NOT held: reads what has arrived on arrivalFd() (hangup: the wait
    // reported a hang-up or an error on it).
    virtual void takeArrivals(bool hangup) { (void)hangup; }
};

}  // namespace pc

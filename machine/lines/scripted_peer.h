// A scripted far end for tests: it sends whatever frames a test asks for, records the frames
// the UART sends, drives the UART's modem inputs and shows the UART's modem outputs.
//
// Sending. send() and its variants queue characters; the peer puts them on the line one after
// another, each taking its own character time on the machine clock, so a character queued on
// an idle line reaches the UART one character time later and the next one character time
// after that. With MachineConfig.pacing off, a character reaches the UART at once, inside the
// call. Characters go out in the peer's format: by default whatever the UART has programmed
// when the character starts (so both ends match), or a fixed rate and format set with
// setFormat(), which lets a test send at a mismatched rate or format. Besides clean
// characters a test can send one with its parity bit inverted, one whose stop bit is space (a
// framing error), a break (the line at space for one character time), or any Frame exactly as
// given (its own format). Frames queued before the machine boots start when it boots, in the
// UART's power-on format (divisor 0, 5N1) unless setFormat() chose one.
//
// Receiving. Every frame the UART's transmitter finishes is recorded with the format it was
// sent in, breaks as frames with isBreak set; takeFrames() hands them over and forgets them,
// takeBytes() gives just the data of the non-break frames. The record holds up to the
// capacity given to make() (default 4096 frames); frames beyond it are counted as dropped,
// because recording happens inside register accesses, where nothing may allocate.
//
// Modem lines. setCts(), setDsr(), setRi() and setDcd() (or setModemInputs()) drive the UART's
// inputs at once; levels set before boot are the inputs at power-on. dtr() and rts() show
// what the UART drives (inactive in loop-back); uartFormat() the format the UART has
// announced, break bit included.
//
// Threading. Call every method from the test (the CPU thread) without holding the machine
// lock: each takes it. A call that changes the UART's inputs or hands it a character is a port
// access for the CPU: an interrupt it raises is taken when the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/core/clock.h"
#include "machine/core/line.h"

namespace pc {

class ScriptedPeer final : public LineEnd {
  public:
    static std::shared_ptr<ScriptedPeer> make(std::size_t recordCapacity = 4096);

    explicit ScriptedPeer(std::size_t recordCapacity);
    ~ScriptedPeer() override;

    // Sending.
    void setFormat(const LineFormat& format);  // send at this rate and format from now on
    void followUartFormat();                   // send in the UART's format (the default)
    void send(std::uint16_t data);
    void send(std::string_view bytes);
    void sendParityError(std::uint16_t data);   // parity bit inverted (no effect without parity)
    void sendFramingError(std::uint16_t data);  // stop bit sent as space
    void sendBreak();
    void sendFrame(const Frame& frame);
    int framesInFlight() const;  // queued or on the wire, not yet at the UART

    // Modem lines.
    void setCts(bool level);
    void setDsr(bool level);
    void setRi(bool level);
    void setDcd(bool level);
    void setModemInputs(const ModemInputs& inputs);
    ModemInputs modemInputs() const;
    bool dtr() const;
    bool rts() const;
    LineFormat uartFormat() const;

    // What the UART sent.
    std::vector<Frame> takeFrames();
    std::string takeBytes();
    std::size_t framesDropped() const;

    // LineEnd
    void attach(LinePort& port) override;
    void detach() override;
    void transmit(const Frame& frame) override;
    void modemOutputs(bool dtr, bool rts) override;
    void formatChanged(const LineFormat& format) override;

  private:
    enum class Kind : std::uint8_t { kData, kParityError, kFramingError, kBreak, kFrame };
    struct Entry {
        Kind kind = Kind::kData;
        std::uint16_t data = 0;
        Frame frame;  // kFrame: sent as is; otherwise made when the character starts
    };

    template <class Fn>
    void locked(Fn&& fn) const;
    void enqueue(const Entry& entry);
    Frame resolve(const Entry& entry) const;
    void startNext(Nanos at);
    void frameArrived();
    void pushInputs();

    LinePort* port_ = nullptr;
    std::optional<LineFormat> format_;  // empty: follow the UART
    ModemInputs inputs_;
    bool dtr_ = false;
    bool rts_ = false;
    LineFormat uartFormat_;

    // Outgoing characters, a ring that grows only in the calls that queue (never in the clock
    // event that sends).
    std::vector<Entry> queue_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    Frame onWire_;  // the frame now on the line (head of the queue, resolved)
    ClockEvent arrival_;

    std::vector<Frame> record_;  // capacity fixed at construction
    std::size_t dropped_ = 0;
};

}  // namespace pc

// 8250-family UART model: 8250, 16450, 16550, 16550A, at any base and IRQ. The chip's
// behaviour (registers and their side effects, interrupts, FIFOs, transmitter, receiver,
// loop-back, power-on state) and the evidence for each choice are in docs/uart-and-lines.md.
//
// Interface: the UART is built with a DeviceContext (machine/core/device_context.h), the
// little of the board it uses: the clock, the machine lock, the trace, line pacing, the bus
// mapping that puts it at spec.base's eight ports as an IoDevice, and the IrqDriver through
// which its interrupt output drives spec.irq. Its far end reaches it as a LinePort
// (receive, setModemInputs, format, dtr, rts). It calls the far end's LineEnd: transmit when a
// frame has left the transmitter (in loop-back the frame goes to its own receiver instead),
// modemOutputs when DTR or RTS change as driven onto the line (inactive in loop-back), and
// formatChanged when the divisor, the format bits or the break bit change as the line sees
// them. Those calls either way are made with the machine lock held; powerOn, powerOff and
// powerFail are called without it.
#pragma once

#include <cstdint>
#include <string>

#include "machine/core/board.h"
#include "machine/core/device_context.h"
#include "machine/core/line.h"
#include "machine/core/trace.h"
#include "machine/core/uart_registers.h"

namespace pc {

// What a chip kind has, as the parts are built: the 8250 lacks the scratch register, the
// 8250 and the 16450 take no FCR, the 16550 takes FCR bit 0 (its IIR bit 7) but its FIFO is not
// usable, and the 16550A has working 16-byte FIFOs (IIR bits 7 and 6 with FCR bit 0 set).
struct ChipFeatures {
    bool scratch;  // SCR at offset 7; without it the reads there float to FFh
    bool fcr;      // FCR bit 0 is taken and shows as IIR bit 7
    bool fifo;     // the FIFOs are used: IIR bit 6, FIFO mode
};
const ChipFeatures& chipFeatures(ChipKind kind);

class Uart : public IoDevice, public LinePort {
  public:
    // Maps the UART's eight ports at spec.base on the bus; context.irq drives spec.irq.
    Uart(DeviceContext context, const UartSpec& spec);
    ~Uart() override;

    // Lock NOT held. Attaches the line end and powers it on / off.
    void powerOn();
    void powerOff();
    void powerFail();

    // IoDevice
    std::uint8_t ioRead(std::uint16_t port) override;
    void ioWrite(std::uint16_t port, std::uint8_t value) override;

    // LinePort
    void receive(const Frame& frame) override;
    void setModemInputs(const ModemInputs& inputs) override;
    LineFormat format() const override;
    bool dtr() const override;
    bool rts() const override;
    Board& machine() override { return context_.board; }

    // Test API: state the chip holds but a driver cannot see. Lock held, or the machine idle
    // (manual clock, no device threads).
    ChipKind kind() const { return spec_.kind; }
    int rxLevel() const { return rxCount_; }  // bytes held: RBR or the receive FIFO
    // Bytes waiting: THR or the transmit FIFO.
    int txLevel() const { return txCount_ - (deferredLoadDue() ? 1 : 0); }
    // A frame leaving.
    bool shifting() const { return txState_ == TxState::kShifting || deferredLoadDue(); }
    bool thrInterruptLatched() const { return thrInterrupt_; }
    bool timeoutPending() const { return timeoutPending_; }
    bool fifoMode() const;  // 16550A with FCR bit 0 set
    bool intrPin() const;   // the chip's INTR output
    bool irqOutput() const {
        return context_.irq.driving();
    }  // what this UART puts on its IRQ line

  private:
    static constexpr int kFifoSize = 16;

    enum class TxState : std::uint8_t {
        kIdle,      // shift register empty, line at mark
        kStarting,  // start bit on the line, the byte still in THR until the bit ends
        kShifting,  // the byte in the shift register, its frame on the line
    };

    struct RxEntry {
        std::uint8_t data;
        std::uint8_t errors;  // LSR bits PE, FE, BI (02h..10h) that came with the byte
    };

    // The register accesses (ioRead, ioWrite without the trace) and their traced forms.
    [[gnu::always_inline]] std::uint8_t readRegister(std::uint16_t port);
    [[gnu::always_inline]] void writeRegister(std::uint16_t port, std::uint8_t value);
    [[gnu::cold, gnu::noinline]] std::uint8_t ioReadTraced(Trace& trace, std::uint16_t port);
    [[gnu::cold, gnu::noinline]] void ioWriteTraced(Trace& trace, std::uint16_t port,
                                                    std::uint8_t value);
    [[gnu::cold, gnu::noinline]] void traceAccess(Trace& trace, TraceEvent::Kind kind,
                                                  std::uint16_t port, bool dlab,
                                                  std::uint8_t value);
    std::uint8_t readRbr();
    std::uint8_t readIir();
    std::uint8_t readLsr();
    std::uint8_t readMsr();
    void writeThr(std::uint8_t value);
    void writeIer(std::uint8_t value);
    void writeFcr(std::uint8_t value);
    void writeLcr(std::uint8_t value);
    void writeMcr(std::uint8_t value);

    // Recomputes IIR and the interrupt output (and the IRQ line) from the state.
    inline void update();
    inline bool anyCause() const;  // whether cause() shows one (intrPin, inline)
    std::uint8_t cause() const;    // IIR bits 3-0 of the highest pending enabled cause
    std::uint8_t fifoBits() const;

    bool loopback() const;  // MCR bit 4
    LineFormat programmedFormat() const { return programmed_; }
    void formatWritten();
    int rxCapacity() const { return fifoMode() ? kFifoSize : 1; }
    int txCapacity() const { return fifoMode() ? kFifoSize : 1; }
    bool thrEmpty() const { return txCount_ == 0; }
    bool transmitterEmpty() const { return txCount_ == 0 && txState_ != TxState::kShifting; }

    // Transmitter.
    void startFrame(Nanos at);
    void moveToShiftRegister();
    void loadShiftRegister();
    bool deferredLoadDue() const;  // the end of a start bit whose move is deferred has passed
    void settleLoad();             // makes a deferred move whose time has come
    void undeferLoad();            // and arms the event for one whose time has not
    void finishFrame();
    void transmitNow();  // pacing off: every byte in THR / the FIFO goes out at once
    void putOnLine(const Frame& frame);
    void breakElapsed();
    void clearTxFifo();

    // Receiver.
    void sampleStretch(Nanos horizon);
    void acceptCharacter(std::uint8_t data, std::uint8_t errors);
    void restartTimeout();
    void timeoutElapsed();
    void clearRxFifo();

    // Modem lines and the line end.
    void applyModemInputs();
    void announceOutputs();
    void announceFormat();

    DeviceContext context_;  // context_.irq: this UART's output onto its IRQ line
    UartSpec spec_;
    ChipFeatures chip_;  // chipFeatures(spec_.kind)

    // Registers as a driver sees them.
    std::uint8_t ier_ = 0;  // IER bits 3-0
    std::uint8_t lcr_ = 0;
    std::uint8_t mcr_ = 0;  // MCR bits 4-0
    std::uint8_t dll_ = 0;  // divisor latch, low and high byte
    std::uint8_t dlm_ = 0;
    std::uint8_t scr_ = 0;
    std::uint8_t rbr_ = 0;        // the byte RBR presents; read again while DR is 0
    std::uint8_t lsrErrors_ = 0;  // LSR OE, PE, FE, BI (bits 1-4) latched until an LSR read
    std::uint8_t msrDeltas_ = 0;  // MSR bits 3-0 latched until an MSR read
    ModemInputs inputs_;          // CTS, DSR, RI, DCD as the chip sees them (MSR bits 7-4)

    // Hidden state.
    bool fcrFifo_ = false;         // FCR bit 0 as last written (FCR is write-only)
    int rxTrigger_ = 1;            // receive FIFO trigger level: 1, 4, 8 or 14 bytes
    int rxInterruptLevel_ = 1;     // bytes held that raise the receive cause: the trigger level
                                   // with the FIFO in use, else 1
    bool fifoErrorLatch_ = false;  // LSR bit 7: an errored byte entered the FIFO
    bool thrInterrupt_ = false;    // THR-empty cause latch, apart from LSR bit 5
    bool timeoutPending_ = false;  // character time-out cause
    RxEntry rx_[kFifoSize] = {};   // receive FIFO; RBR is entry rxHead_ without FIFO
    int rxHead_ = 0;
    int rxCount_ = 0;
    std::uint8_t tx_[kFifoSize] = {};  // transmit FIFO; THR is entry txHead_ without FIFO
    int txHead_ = 0;
    int txCount_ = 0;
    TxState txState_ = TxState::kIdle;
    Frame shift_;                 // the frame in the shift register
    Nanos frameStart_ = 0;        // when its start bit began
    bool loadDeferred_ = false;   // the byte's move into the shift register is not yet made,
                                  // and no event is armed for it (startFrame)
    bool frameHitBreak_ = false;  // the break bit was set while this frame was on the line
    ModemInputs lineInputs_;      // what the far end drives (ignored in loop-back)
    bool lineDtr_ = false;        // DTR and RTS as last announced to the line end
    bool lineRts_ = false;
    LineFormat programmed_;  // divisor and LCR as a format (formatWritten)
    Nanos bitTime_ = 0;      // and its bit and character times, kept with it
    Nanos charTime_ = 0;
    LineFormat lineFormat_;    // format as last announced to the line end
    bool powered_ = false;     // line end attached, between powerOn and powerOff
    LineEnd* line_ = nullptr;  // spec_.line, or null: an idle line

    ClockEvent txStartBitEnd_;     // end of the start bit: THR to shift register
    ClockEvent txFrameEnd_;        // end of the last stop bit
    ClockEvent breakFrame_;        // a held break has lasted one character time
    ClockEvent rxTimeout_;         // four character times without receipt or RBR read
    Nanos rxTimeoutDue_ = kNever;  // when it elapses (rxTimeout_ may be armed earlier)
    // Frames of another rate or format than the receiver's, while a character of the receiver
    // may still take bits from them or from the next frame (sampleLine): the stretch, where
    // the receiver hunts on in it, and the event that decides the character once the line has
    // stayed quiet past its last sample.
    TimedFrame rxLine_[kMaxLineFrames] = {};
    int rxLineCount_ = 0;
    Nanos rxHuntFrom_ = 0;
    ClockEvent rxLineQuiet_;
};

}  // namespace pc

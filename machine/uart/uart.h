// 8250-family UART model: 8250, 16450, 16550, 16550A, at any base and IRQ.
//
// Registers (offset from the base; DLAB = LCR bit 7):
//   0  read RBR / write THR        (DLAB 1: DLL, read and write)
//   1  IER, bits 3-0               (DLAB 1: DLM, read and write)
//   2  read IIR / write FCR        (FCR: 16550 and 16550A only)
//   3  LCR, all eight bits read back
//   4  MCR, bits 4-0 (bits 7-5 read 0)
//   5  LSR (writes ignored)
//   6  MSR (writes ignored)
//   7  SCR (16450 and later; the 8250 has none and reads FFh there)
//
// Behaviour, where the chip is awkward:
//  - One function (update) derives IIR and the interrupt output from the state after every
//    change, in fixed priority: line status, received data or character time-out, THR empty,
//    modem status.
//  - The THR-empty cause is a latch apart from LSR bit 5: set when THR (the transmit FIFO)
//    empties into the shift register, when IER bit 1 goes from 0 to 1 while THR is empty, and
//    when the transmit FIFO is cleared. Rewriting IER with bit 1 already set does not set it
//    again (only a rising enable does). Cleared by a THR write and by an IIR read that shows
//    it, never by an IIR read that shows another cause.
//  - The IRQ line the PC bus sees is INTR gated by OUT2 (MCR bit 3). In loop-back the OUT2
//    pin is forced inactive, so the line stays low unless UartSpec.irqInLoopback says the
//    part gates on the MCR bit instead. UARTs that share an IRQ line drive it wired-OR.
//  - Transmitter: a character written to an idle transmitter starts its start bit at once;
//    THR empties into the shift register at the end of the start bit (THRE and its interrupt
//    one bit time after the write); the frame reaches the line end at the end of its last
//    stop bit (TEMT then). Back-to-back characters follow without a gap. A THR write while
//    THR is full replaces the held byte (non-FIFO); a write to a full transmit FIFO is lost.
//    With MachineConfig.pacing off a character is on the line at once and THRE and TEMT are
//    back at once; a character with a parity bit waits in the shift register (TEMT 0) until
//    the next byte or the flow's next delivery point, so that the parity kind the transmit
//    interrupt writes for it (a ninth bit in stick parity) goes out with it.
//  - Receiver: a frame is sampled at the receiver's own rate and format (line.h sampleFrame);
//    at another rate than the sender's, the receiver samples the stretch of line its character
//    spans (line.h sampleLine), several back-to-back frames for a slower receiver, and decides
//    a character that reaches past the last frame once the line has stayed quiet as long as a
//    frame sent straight after would have taken.
//    Without FIFO a character that completes while DR is 1 overwrites RBR and sets OE; with
//    FIFO a character that finds the FIFO full is lost and sets OE. The FIFO's character
//    time-out runs for four character times of the programmed format on the machine clock,
//    restarted by each received character and each RBR read; it runs the same with pacing
//    off (pacing governs the line, not the receiver's timers).
//  - The kinds differ only as ChipFeatures (below) says.
//  - Reset (power-on): IER 00, IIR 01, LCR 00, MCR 00, LSR 60, MSR deltas 0; the divisor
//    latch, RBR and SCR power up as 0 (the chip leaves them undefined).
//
// Line side: LineEnd::transmit when a frame has left the transmitter (or, in loop-back, the
// frame goes to this UART's own receiver instead and the line stays at mark), modemOutputs on
// changes of DTR or RTS as driven onto the line (inactive in loop-back), formatChanged on
// changes of the divisor, the format bits or the break bit as the line sees it.
#pragma once

#include <cstdint>
#include <string>

#include "machine/core/board.h"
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
    // Maps the UART's eight ports at spec.base on the board's bus.
    Uart(Board& board, const UartSpec& spec);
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
    Board& machine() override { return machine_; }

    // Test API: state the chip holds but a driver cannot see. Lock held, or the machine idle
    // (manual clock, no device threads).
    ChipKind kind() const { return spec_.kind; }
    int rxLevel() const { return rxCount_; }  // bytes held: RBR or the receive FIFO
    int txLevel() const { return txCount_; }  // bytes waiting: THR or the transmit FIFO
    bool shifting() const { return txState_ == TxState::kShifting; }  // a frame leaving
    bool thrInterruptLatched() const { return thrInterrupt_; }
    bool timeoutPending() const { return timeoutPending_; }
    bool fifoMode() const;                             // 16550A with FCR bit 0 set
    bool intrPin() const;                              // the chip's INTR output
    bool irqOutput() const { return irq_.driving(); }  // what this UART puts on its IRQ line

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
    void update();
    std::uint8_t cause() const;  // IIR bits 3-0 of the highest pending enabled cause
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
    void loadShiftRegister();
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

    Board& machine_;
    UartSpec spec_;
    ChipFeatures chip_;  // chipFeatures(spec_.kind)
    IrqDriver irq_;      // this UART's output onto its IRQ line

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
    bool fifoErrorLatch_ = false;  // LSR bit 7: an errored byte entered the FIFO
    bool thrInterrupt_ = false;    // THR-empty cause latch (see above)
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

    ClockEvent txStartBitEnd_;  // end of the start bit: THR to shift register
    ClockEvent txFrameEnd_;     // end of the last stop bit
    ClockEvent breakFrame_;     // a held break has lasted one character time
    ClockEvent rxTimeout_;      // four character times without receipt or RBR read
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

#include "uart.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "machine/core/trace.h"

namespace pc {

namespace {

// Register bits, spelled out here for the model alone.
constexpr std::uint8_t kIerRx = 0x01;
constexpr std::uint8_t kIerThre = 0x02;
constexpr std::uint8_t kIerLine = 0x04;
constexpr std::uint8_t kIerModem = 0x08;
constexpr std::uint8_t kIerAll = kIerRx | kIerThre | kIerLine | kIerModem;  // bits 7-4 read 0

constexpr std::uint8_t kIirNone = 0x01;
constexpr std::uint8_t kIirLine = 0x06;
constexpr std::uint8_t kIirRx = 0x04;
constexpr std::uint8_t kIirTimeout = 0x0C;
constexpr std::uint8_t kIirThre = 0x02;
constexpr std::uint8_t kIirModem = 0x00;
constexpr std::uint8_t kIirFifo7 = 0x80;  // FCR bit 0 as written (16550 and 16550A)
constexpr std::uint8_t kIirFifo6 = 0x40;  // the FIFOs in use (16550A only)

constexpr std::uint8_t kFcrEnable = 0x01;
constexpr std::uint8_t kFcrClearRx = 0x02;
constexpr std::uint8_t kFcrClearTx = 0x04;
constexpr int kFcrTriggerShift = 6;  // bits 7-6: the receive trigger level

constexpr std::uint8_t kLcrWordLength = 0x03;  // data bits less 5
constexpr std::uint8_t kLcrTwoStops = 0x04;
constexpr std::uint8_t kLcrParityOn = 0x08;
constexpr int kLcrParityShift = 4;  // bits 5-4: stick parity and even select
constexpr std::uint8_t kLcrBreak = 0x40;
constexpr std::uint8_t kLcrDlab = 0x80;

constexpr std::uint8_t kMcrDtr = 0x01;
constexpr std::uint8_t kMcrRts = 0x02;
constexpr std::uint8_t kMcrOut1 = 0x04;
constexpr std::uint8_t kMcrOut2 = 0x08;
constexpr std::uint8_t kMcrLoop = 0x10;
constexpr std::uint8_t kMcrAll = kMcrDtr | kMcrRts | kMcrOut1 | kMcrOut2 | kMcrLoop;  // 7-5 read 0

constexpr std::uint8_t kLsrDr = 0x01;
constexpr std::uint8_t kLsrOe = 0x02;
constexpr std::uint8_t kLsrPe = 0x04;
constexpr std::uint8_t kLsrFe = 0x08;
constexpr std::uint8_t kLsrBi = 0x10;
constexpr std::uint8_t kLsrThre = 0x20;
constexpr std::uint8_t kLsrTemt = 0x40;
constexpr std::uint8_t kLsrFifoError = 0x80;
constexpr std::uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

constexpr std::uint8_t kMsrDcts = 0x01;
constexpr std::uint8_t kMsrDdsr = 0x02;
constexpr std::uint8_t kMsrTeri = 0x04;
constexpr std::uint8_t kMsrDdcd = 0x08;
constexpr std::uint8_t kMsrCts = 0x10;
constexpr std::uint8_t kMsrDsr = 0x20;
constexpr std::uint8_t kMsrRi = 0x40;
constexpr std::uint8_t kMsrDcd = 0x80;

constexpr int kRxTriggers[4] = {1, 4, 8, 14};  // by FCR bits 7-6

// The character time-out counts this many character times of silence.
constexpr int kTimeoutChars = 4;

std::uint8_t errorBits(const SampledChar& ch) {
    std::uint8_t errors = 0;
    if (ch.parityError) {
        errors |= kLsrPe;
    }
    if (ch.framingError) {
        errors |= kLsrFe;
    }
    if (ch.breakDetected) {
        errors |= kLsrBi;
    }
    return errors;
}

// The trace's recording, kept out of the register and line paths: when the trace is off those
// pay one test of a null pointer and nothing else.
[[gnu::cold, gnu::noinline]] void traceReceived(Trace& trace, Nanos now, std::uint16_t base,
                                                const LineFormat& receiver, const Frame& frame,
                                                const SampledChar& ch) {
    TraceEvent e = traceEvent(now, TraceEvent::Kind::kFrameReceived, base);
    e.data = ch.data;
    e.errors = errorBits(ch);
    e.received = receiver;
    e.sentData = frame.data;
    e.sent = frame.format;
    trace.record(e);
}

[[gnu::cold, gnu::noinline]] void traceSent(Trace& trace, Nanos now, std::uint16_t base,
                                            const Frame& frame) {
    TraceEvent e = traceEvent(now, TraceEvent::Kind::kFrameSent, base);
    e.data = frame.data;
    e.sent = frame.format;
    e.errors = frame.isBreak ? kLsrBi : 0;
    trace.record(e);
}

[[gnu::cold, gnu::noinline]] void traceModem(Trace& trace, Nanos now, std::uint16_t base,
                                             TraceEvent::Kind kind, bool dtr, bool rts,
                                             const ModemInputs& inputs) {
    TraceEvent e = traceEvent(now, kind, base);
    e.dtr = dtr;
    e.rts = rts;
    e.inputs = inputs;
    trace.record(e);
}

}  // namespace

const ChipFeatures& chipFeatures(ChipKind kind) {
    // In the order of ChipKind.
    static constexpr ChipFeatures kFeatures[] = {
        {.scratch = false, .fcr = false, .fifo = false},  // 8250
        {.scratch = true, .fcr = false, .fifo = false},   // 16450
        {.scratch = true, .fcr = true, .fifo = false},    // 16550
        {.scratch = true, .fcr = true, .fifo = true},     // 16550A
    };
    return kFeatures[static_cast<std::size_t>(kind)];
}

Uart::Uart(DeviceContext context, const UartSpec& spec)
    : context_(std::move(context)),
      spec_(spec),
      chip_(chipFeatures(spec.kind)),
      line_(spec.line.get()),
      txStartBitEnd_([](void* p) { static_cast<Uart*>(p)->loadShiftRegister(); }, this),
      txFrameEnd_([](void* p) { static_cast<Uart*>(p)->finishFrame(); }, this),
      breakFrame_([](void* p) { static_cast<Uart*>(p)->breakElapsed(); }, this),
      rxTimeout_([](void* p) { static_cast<Uart*>(p)->timeoutElapsed(); }, this),
      rxLineQuiet_(
          [](void* p) {
              Uart* uart = static_cast<Uart*>(p);
              uart->sampleStretch(uart->context_.clock.now());
          },
          this) {
    context_.mapIo(spec_.base, 8, this);
    formatWritten();
}

Uart::~Uart() = default;

void Uart::powerOn() {
    {
        MachineLock guard(context_.lock);
        if (line_ != nullptr) {
            line_->attach(*this);
        }
        powered_ = true;
        // The inputs the line end presents at power-on are the chip's starting levels, not
        // changes.
        applyModemInputs();
        msrDeltas_ = 0;
        lineFormat_ = format();
        update();
    }
    if (line_ != nullptr) {
        line_->powerOn();
    }
}

void Uart::powerOff() {
    {
        MachineLock guard(context_.lock);
        Clock& clock = context_.clock;
        clock.disarm(txStartBitEnd_);
        clock.disarm(txFrameEnd_);
        loadDeferred_ = false;
        clock.disarm(breakFrame_);
        clock.disarm(rxTimeout_);
        clock.disarm(rxLineQuiet_);
        rxLineCount_ = 0;
    }
    if (line_ != nullptr) {
        line_->powerOff();
    }
    MachineLock guard(context_.lock);
    if (line_ != nullptr && powered_) {
        line_->detach();
    }
    powered_ = false;
}

void Uart::powerFail() {
    if (line_ != nullptr) {
        line_->powerFail();
    }
}

// ---- Register access ----

// With the trace off a register access pays one test of a null pointer: the traced path is a
// separate function, so the plain one keeps its shape.
std::uint8_t Uart::ioRead(std::uint16_t port) {
    if (Trace* trace = context_.trace()) [[unlikely]] {
        return ioReadTraced(*trace, port);
    }
    return readRegister(port);
}

std::uint8_t Uart::ioReadTraced(Trace& trace, std::uint16_t port) {
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    const std::uint8_t value = readRegister(port);
    traceAccess(trace, TraceEvent::Kind::kRegisterRead, port, dlab, value);
    return value;
}

inline std::uint8_t Uart::readRegister(std::uint16_t port) {
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    switch (port - spec_.base) {
        case 0:
            return dlab ? dll_ : readRbr();
        case 1:
            return dlab ? dlm_ : ier_;
        case 2:
            return readIir();
        case 3:
            return lcr_;
        case 4:
            return mcr_;
        case 5:
            return readLsr();
        case 6:
            return readMsr();
        default:
            // Without a scratch register nothing drives the bus there.
            return chip_.scratch ? scr_ : 0xFF;
    }
}

void Uart::traceAccess(Trace& trace, TraceEvent::Kind kind, std::uint16_t port, bool dlab,
                       std::uint8_t value) {
    TraceEvent e = traceEvent(context_.clock.machineTime(), kind, spec_.base);
    e.offset = static_cast<std::uint8_t>(port - spec_.base);
    e.dlab = dlab;
    e.value = value;
    trace.record(e);
}

void Uart::ioWrite(std::uint16_t port, std::uint8_t value) {
    if (Trace* trace = context_.trace()) [[unlikely]] {
        ioWriteTraced(*trace, port, value);
        return;
    }
    writeRegister(port, value);
}

void Uart::ioWriteTraced(Trace& trace, std::uint16_t port, std::uint8_t value) {
    traceAccess(trace, TraceEvent::Kind::kRegisterWrite, port, (lcr_ & kLcrDlab) != 0, value);
    writeRegister(port, value);
}

inline void Uart::writeRegister(std::uint16_t port, std::uint8_t value) {
    const bool dlab = (lcr_ & kLcrDlab) != 0;
    const int offset = port - spec_.base;
    if (loadDeferred_) [[unlikely]] {
        // THR takes the byte with the FIFO's room as it is now; the divisor, LCR and FCR
        // reach the byte still waiting for its move, which then needs its event after all.
        if (offset == 0 && !dlab) {
            settleLoad();
        } else if (offset == 2 || offset == 3 || (offset <= 1 && dlab)) {
            undeferLoad();
        }
    }
    switch (offset) {
        case 0:
            if (dlab) {
                dll_ = value;
                formatWritten();
                announceFormat();
            } else {
                writeThr(value);
            }
            break;
        case 1:
            if (dlab) {
                dlm_ = value;
                formatWritten();
                announceFormat();
            } else {
                writeIer(value);
            }
            break;
        case 2:
            writeFcr(value);
            break;
        case 3:
            writeLcr(value);
            break;
        case 4:
            writeMcr(value);
            break;
        case 5:
        case 6:
            break;  // LSR and MSR writes are factory test functions: not modelled
        default:
            scr_ = value;  // lost on the 8250, which reads FFh there anyway
            break;
    }
}

std::uint8_t Uart::readRbr() {
    if (rxCount_ > 0) {
        rbr_ = rx_[rxHead_].data;
        rxHead_ = (rxHead_ + 1) % kFifoSize;
        --rxCount_;
        if (fifoMode() && rxCount_ > 0) {
            // The next byte reaches the head of the FIFO: its errors show in LSR now.
            lsrErrors_ |= rx_[rxHead_].errors;
        }
    }
    timeoutPending_ = false;
    if (fifoMode()) {
        restartTimeout();
    }
    update();
    return rbr_;
}

std::uint8_t Uart::readIir() {
    // The value is taken at the read; a cause that arrives afterwards shows at the next. Only
    // the transmit cause is cleared by reading it: any other leaves the output as it was.
    const std::uint8_t shown = cause();
    if (shown == kIirThre) {
        thrInterrupt_ = false;
        update();
    }
    return static_cast<std::uint8_t>(fifoBits() | shown);
}

std::uint8_t Uart::readLsr() {
    std::uint8_t value = lsrErrors_;
    if (rxCount_ > 0) {
        value |= kLsrDr;
    }
    if (thrEmpty()) {
        value |= kLsrThre;
    }
    if (transmitterEmpty()) {
        value |= kLsrTemt;
    }
    if (fifoMode() && fifoErrorLatch_) {
        value |= kLsrFifoError;
    }
    // LSR bit 7 stays only while errored bytes other than the one just reported (the head)
    // remain in the FIFO.
    if (fifoErrorLatch_) {
        fifoErrorLatch_ = false;
        for (int i = 1; i < rxCount_; ++i) {
            if (rx_[(rxHead_ + i) % kFifoSize].errors != 0) {
                fifoErrorLatch_ = true;
            }
        }
    }
    if (lsrErrors_ != 0) {
        lsrErrors_ = 0;
        update();  // a line status cause is gone
    }
    return value;
}

std::uint8_t Uart::readMsr() {
    std::uint8_t value = msrDeltas_;
    value |= inputs_.cts ? kMsrCts : 0;
    value |= inputs_.dsr ? kMsrDsr : 0;
    value |= inputs_.ri ? kMsrRi : 0;
    value |= inputs_.dcd ? kMsrDcd : 0;
    if (msrDeltas_ != 0) {
        msrDeltas_ = 0;
        update();  // a modem status cause is gone
    }
    return value;
}

void Uart::writeThr(std::uint8_t value) {
    if (txCount_ < txCapacity()) {
        tx_[(txHead_ + txCount_) % kFifoSize] = value;
        ++txCount_;
    } else if (!fifoMode()) {
        tx_[txHead_] = value;  // the holding register is simply overwritten
    }
    // (A byte written to a full transmit FIFO is lost.)
    thrInterrupt_ = false;
    if (!context_.pacing) {
        // The cause goes with the write and comes back as the byte leaves at once: the IRQ
        // line falls and rises, as it would a bit time apart with pacing.
        update();
        transmitNow();
    } else if (txState_ == TxState::kIdle) {
        startFrame(context_.clock.now());
    }
    update();
}

void Uart::writeIer(std::uint8_t value) {
    const std::uint8_t old = ier_;
    ier_ = value & kIerAll;
    if ((old & kIerThre) == 0 && (ier_ & kIerThre) != 0 && thrEmpty()) {
        thrInterrupt_ = true;
    }
    update();
}

void Uart::writeFcr(std::uint8_t value) {
    if (!chip_.fcr) {
        return;
    }
    const bool enable = (value & kFcrEnable) != 0;
    if (!chip_.fifo) {
        fcrFifo_ = enable;  // shows as IIR bit 7; the FIFO itself is not used
        return;
    }
    if (enable != fcrFifo_) {
        // Switching the FIFOs on or off clears both (RBR and THR included).
        fcrFifo_ = enable;
        clearRxFifo();
        clearTxFifo();
    }
    // The other bits take effect only in a write that has bit 0 set.
    if (enable) {
        if (value & kFcrClearRx) {
            clearRxFifo();
        }
        if (value & kFcrClearTx) {
            clearTxFifo();
        }
        rxTrigger_ = kRxTriggers[value >> kFcrTriggerShift];
    }
    rxInterruptLevel_ = fifoMode() ? rxTrigger_ : 1;
    update();
}

void Uart::writeLcr(std::uint8_t value) {
    const std::uint8_t old = lcr_;
    lcr_ = value;
    formatWritten();
    // The parity bit is generated as it goes out, after the data bits: a change of the parity
    // kind made before then reaches the character in the shift register. A ninth data bit
    // carried in stick parity relies on this: the driver sets the parity for a byte at the
    // transmit interrupt that follows the byte's move into the shift register.
    if (txState_ == TxState::kShifting && shift_.format.parity != Parity::kNone) {
        const LineFormat now = programmedFormat();
        const Nanos parityStart =
            frameStart_ + (1 + shift_.format.dataBits) * shift_.format.bitTime();
        // (Without pacing the byte waits in the shift register until its parity is final.)
        if (now.parity != Parity::kNone &&
            (!context_.pacing || context_.clock.now() < parityStart)) {
            shift_.format.parity = now.parity;
            shift_.parityBit = parityBitFor(shift_.format, shift_.data);
        }
    }
    const bool breakRose = (value & kLcrBreak) != 0 && (old & kLcrBreak) == 0;
    const bool breakFell = (value & kLcrBreak) == 0 && (old & kLcrBreak) != 0;
    if (breakRose) {
        if (txState_ != TxState::kIdle) {
            frameHitBreak_ = true;
        }
        if (context_.pacing) {
            context_.clock.armAfter(breakFrame_, charTime_);
        } else {
            breakElapsed();
        }
    } else if (breakFell) {
        // A break shorter than a character reaches no receiver as one: it is lost.
        context_.clock.disarm(breakFrame_);
    }
    announceFormat();
    update();
}

void Uart::writeMcr(std::uint8_t value) {
    const bool wasLoop = loopback();
    mcr_ = value & kMcrAll;
    applyModemInputs();
    announceOutputs();
    if (wasLoop != loopback()) {
        announceFormat();  // the break bit reaches the line only outside loop-back
    }
    update();
}

// ---- Interrupts ----

bool Uart::loopback() const {
    return (mcr_ & kMcrLoop) != 0;
}

bool Uart::fifoMode() const {
    return chip_.fifo && fcrFifo_;
}

std::uint8_t Uart::fifoBits() const {
    // fcrFifo_ is set only on a chip that takes FCR.
    if (!fcrFifo_) {
        return 0;
    }
    return chip_.fifo ? kIirFifo7 | kIirFifo6 : kIirFifo7;
}

std::uint8_t Uart::cause() const {
    if ((ier_ & kIerLine) != 0 && (lsrErrors_ & kLsrErrors) != 0) {
        return kIirLine;
    }
    if ((ier_ & kIerRx) != 0) {
        if (timeoutPending_) {
            return kIirTimeout;
        }
        if (rxCount_ >= rxInterruptLevel_) {
            return kIirRx;
        }
    }
    if ((ier_ & kIerThre) != 0 && thrInterrupt_) {
        return kIirThre;
    }
    if ((ier_ & kIerModem) != 0 && msrDeltas_ != 0) {
        return kIirModem;
    }
    return kIirNone;
}

bool Uart::intrPin() const {
    return anyCause();
}

bool Uart::anyCause() const {
    // Whether cause() would show any: the same conditions without their order of priority.
    const std::uint8_t ier = ier_;
    return ((ier & kIerLine) != 0 && (lsrErrors_ & kLsrErrors) != 0) ||
           ((ier & kIerRx) != 0 && (timeoutPending_ || rxCount_ >= rxInterruptLevel_)) ||
           ((ier & kIerThre) != 0 && thrInterrupt_) || ((ier & kIerModem) != 0 && msrDeltas_ != 0);
}

void Uart::update() {
    bool gate = (mcr_ & kMcrOut2) != 0;
    if (loopback() && !spec_.irqInLoopback) {
        gate = false;  // the OUT2 pin is forced inactive in loop-back
    }
    context_.irq.drive(gate && anyCause());
}

// ---- Transmitter ----

// The divisor latch or LCR was written: the rate and format the chip now works with (kept,
// since every character's timing and sampling looks at it).
void Uart::formatWritten() {
    LineFormat format;
    format.divisor = static_cast<std::uint16_t>(dll_ | (dlm_ << 8));
    format.dataBits = 5 + (lcr_ & kLcrWordLength);
    format.twoStopBits = (lcr_ & kLcrTwoStops) != 0;
    if ((lcr_ & kLcrParityOn) == 0) {
        format.parity = Parity::kNone;
    } else {
        // Bits 5 and 4: stick parity and even select.
        static constexpr Parity kParities[4] = {Parity::kOdd, Parity::kEven, Parity::kMark,
                                                Parity::kSpace};
        format.parity = kParities[(lcr_ >> kLcrParityShift) & 0x03];
    }
    format.breakOn = (lcr_ & kLcrBreak) != 0;
    programmed_ = format;
    bitTime_ = format.bitTime();
    charTime_ = format.charTime();
}

// A frame's start bit begins: its byte moves from THR (the FIFO's head) into the shift
// register as the bit ends. With two or more bytes waiting the move raises no cause (THR stays
// full) and changes nothing a register read shows, so no event is armed for it (on a busy
// port that is every other event): it is made when the frame ends, or before a register write
// that the FIFO's room or the byte's format depends on, each time as it happened at the end of
// the start bit (settleLoad, undeferLoad).
void Uart::startFrame(Nanos at) {
    txState_ = TxState::kStarting;
    frameStart_ = at;
    frameHitBreak_ = (lcr_ & kLcrBreak) != 0;
    if (txCount_ >= 2 && context_.pacing) {
        loadDeferred_ = true;
        context_.clock.arm(txFrameEnd_, at + charTime_);
        return;
    }
    context_.clock.arm(txStartBitEnd_, at + bitTime_);
}

void Uart::moveToShiftRegister() {
    shift_ = makeFrame(programmedFormat(), tx_[txHead_]);
    txHead_ = (txHead_ + 1) % kFifoSize;
    --txCount_;
    txState_ = TxState::kShifting;
}

void Uart::loadShiftRegister() {
    if (txCount_ == 0) {
        // The transmit FIFO was cleared during the start bit: nothing to send.
        txState_ = TxState::kIdle;
        update();
        return;
    }
    moveToShiftRegister();
    if (txCount_ == 0) {
        thrInterrupt_ = true;
    }
    context_.clock.arm(txFrameEnd_, frameStart_ + charTime_);
    update();
}

bool Uart::deferredLoadDue() const {
    return loadDeferred_ && context_.clock.now() >= frameStart_ + bitTime_;
}

void Uart::settleLoad() {
    if (deferredLoadDue()) {
        loadDeferred_ = false;
        moveToShiftRegister();  // a byte stays behind: no cause
    }
}

void Uart::undeferLoad() {
    settleLoad();
    if (loadDeferred_) {
        // The start bit goes on: its end makes the move, at the character time then in force.
        loadDeferred_ = false;
        context_.clock.disarm(txFrameEnd_);
        context_.clock.arm(txStartBitEnd_, frameStart_ + bitTime_);
    }
}

void Uart::finishFrame() {
    if (loadDeferred_) {
        // Due long since (the frame ending now is that byte's): made without asking the clock.
        loadDeferred_ = false;
        moveToShiftRegister();
    }
    txState_ = TxState::kIdle;
    if (!frameHitBreak_) {
        putOnLine(shift_);
    }
    // (A frame sent while the break bit was set went out as part of the break: the
    // transmitter output was held at space, in loop-back as on the line.)
    if (txCount_ > 0 && context_.pacing) {
        // Back to back: the next start bit begins as this frame's last stop bit ends, however
        // late the event ran.
        startFrame(txFrameEnd_.due());
    }
    update();
}

void Uart::transmitNow() {
    Clock& clock = context_.clock;
    while (txCount_ > 0) {
        if (txState_ == TxState::kShifting) {
            clock.disarm(txFrameEnd_);
            finishFrame();  // the shift register makes room for the next byte
        }
        shift_ = makeFrame(programmedFormat(), tx_[txHead_]);
        txHead_ = (txHead_ + 1) % kFifoSize;
        --txCount_;
        frameHitBreak_ = (lcr_ & kLcrBreak) != 0;
        if (shift_.format.parity == Parity::kNone) {
            if (!frameHitBreak_) {
                putOnLine(shift_);
            }
            continue;
        }
        // A byte with a parity bit stays in the shift register until the interrupts its move
        // raised have been taken: the parity kind written then (a ninth bit carried in stick
        // parity) still reaches it, as with pacing. It leaves at the next byte or at the flow's
        // next delivery point (an event due at once).
        txState_ = TxState::kShifting;
        clock.arm(txFrameEnd_, clock.now());
    }
    thrInterrupt_ = true;
}

void Uart::putOnLine(const Frame& frame) {
    Trace* trace = context_.trace();
    if (trace != nullptr) [[unlikely]] {
        traceSent(*trace, context_.clock.machineTime(), spec_.base, frame);
    }
    if (loopback()) {
        // The shift register's output goes to the receiver; the line stays at mark.
        SampledChar chars[kMaxSampledChars];
        const int count = sampleFrame(programmedFormat(), frame, chars);
        for (int i = 0; i < count; ++i) {
            if (trace != nullptr) [[unlikely]] {
                traceReceived(*trace, context_.clock.machineTime(), spec_.base, programmedFormat(),
                              frame, chars[i]);
            }
            acceptCharacter(chars[i].data, errorBits(chars[i]));
        }
        return;
    }
    if (line_ != nullptr && powered_) {
        line_->transmit(frame);
    }
}

void Uart::breakElapsed() {
    Frame frame;
    frame.format = programmedFormat();
    frame.format.breakOn = false;
    frame.isBreak = true;
    frame.stopBitsValid = false;
    putOnLine(frame);
}

void Uart::clearTxFifo() {
    txCount_ = 0;
    txHead_ = 0;
    thrInterrupt_ = true;  // THR has become empty
}

// ---- Receiver ----

void Uart::receive(const Frame& frame) {
    if (!powered_ || loopback()) {
        return;  // in loop-back the receiver input is disconnected from the line
    }
    const LineFormat receiver = programmedFormat();
    const LineFormat& sent = frame.format;
    if (rxLineCount_ == 0 && sent.divisor == receiver.divisor) {
        // At the receiver's own rate a frame is sampled alone, as it came.
        SampledChar chars[kMaxSampledChars];
        const int count = sampleFrame(receiver, frame, chars);
        for (int i = 0; i < count; ++i) {
            if (Trace* trace = context_.trace()) [[unlikely]] {
                traceReceived(*trace, context_.clock.machineTime(), spec_.base, receiver, frame,
                              chars[i]);
            }
            acceptCharacter(chars[i].data, errorBits(chars[i]));
        }
        return;
    }
    // Another rate: a character of the receiver may reach into the frames that follow.
    const Nanos now = context_.clock.now();
    if (rxLineCount_ == kMaxLineFrames) {
        sampleStretch(rxLine_[rxLineCount_ - 1].end());  // decides what it can, makes room
        if (rxLineCount_ == kMaxLineFrames) {
            std::copy(rxLine_ + 1, rxLine_ + rxLineCount_, rxLine_);
            --rxLineCount_;
        }
    }
    const Nanos start = now - sent.charTime();
    if (rxLineCount_ == 0) {
        rxHuntFrom_ = start;
    }
    rxLine_[rxLineCount_++] = TimedFrame{frame, start};
    sampleStretch(now);
}

void Uart::sampleStretch(Nanos horizon) {
    context_.clock.disarm(rxLineQuiet_);
    const LineFormat receiver = programmedFormat();
    LineChar chars[kMaxSampledChars];
    Nanos resume = 0;
    Nanos undecided = 0;
    int count = 0;
    do {
        count = sampleLine(receiver, rxLine_, rxLineCount_, rxHuntFrom_, horizon, chars,
                           kMaxSampledChars, &resume, &undecided);
        for (int i = 0; i < count; ++i) {
            if (Trace* trace = context_.trace()) [[unlikely]] {
                traceReceived(*trace, context_.clock.machineTime(), spec_.base, receiver,
                              rxLine_[chars[i].frame].frame, chars[i].ch);
            }
            acceptCharacter(chars[i].ch.data, errorBits(chars[i].ch));
        }
        rxHuntFrom_ = resume;
    } while (count == kMaxSampledChars && undecided == 0);
    if (undecided == 0) {
        rxLineCount_ = 0;  // everything up to the horizon sampled
        return;
    }
    // Frames wholly before the undecided character are done with; the one that ends at its
    // start bit stays, for the level before the edge.
    int drop = 0;
    while (drop < rxLineCount_ - 1 && rxLine_[drop].end() < resume) {
        ++drop;
    }
    std::copy(rxLine_ + drop, rxLine_ + rxLineCount_, rxLine_);
    rxLineCount_ -= drop;
    // Decided when the next frame comes, or once the line has stayed quiet past the last
    // sample and past when a frame sent straight after the last one would have ended.
    // (A half-unit of the line's time past the sample, so the sample lies before the horizon.)
    const TimedFrame& last = rxLine_[rxLineCount_ - 1];
    const Nanos nextEnd = last.end() + last.frame.format.charTime() + 1;
    const Nanos sampled = undecided + kSecond / 230400 + 1;
    context_.clock.arm(rxLineQuiet_, std::max({nextEnd, sampled, horizon + 1}));
}

void Uart::acceptCharacter(std::uint8_t data, std::uint8_t errors) {
    if (fifoMode()) {
        if (rxCount_ == kFifoSize) {
            lsrErrors_ |= kLsrOe;  // the new character is lost, the FIFO kept
        } else {
            rx_[(rxHead_ + rxCount_) % kFifoSize] = RxEntry{data, errors};
            ++rxCount_;
            if (errors != 0) {
                fifoErrorLatch_ = true;
            }
            if (rxCount_ == 1) {
                lsrErrors_ |= errors;  // at the head at once
            }
        }
        restartTimeout();
    } else {
        if (rxCount_ > 0) {
            lsrErrors_ |= kLsrOe;
            rx_[rxHead_] = RxEntry{data, errors};  // overwrites the unread byte
        } else {
            rx_[rxHead_] = RxEntry{data, errors};
            rxCount_ = 1;
        }
        lsrErrors_ |= errors;
    }
    update();
}

// The time-out restarts at every byte received and every RBR read, some twenty thousand
// times a second on a busy port: the restart moves its due time (rxTimeoutDue_) and leaves the
// armed event where it is as long as that is no later, and the event, when it runs early, arms
// itself again for the time now due. So the time-out elapses at its exact time, and a restart
// costs a comparison instead of a move in the clock's list.
void Uart::restartTimeout() {
    if (fifoMode() && rxCount_ > 0) {
        Clock& clock = context_.clock;
        rxTimeoutDue_ = clock.now() + kTimeoutChars * charTime_;
        if (!rxTimeout_.armed() || rxTimeout_.due() > rxTimeoutDue_) {
            clock.arm(rxTimeout_, rxTimeoutDue_);
        }
    } else {
        rxTimeoutDue_ = kNever;
        context_.clock.disarm(rxTimeout_);
    }
}

void Uart::timeoutElapsed() {
    if (rxTimeoutDue_ > rxTimeout_.due()) {
        context_.clock.arm(rxTimeout_, rxTimeoutDue_);  // restarted since it was armed
        return;
    }
    if (fifoMode() && rxCount_ > 0) {
        timeoutPending_ = true;
        update();
    }
}

void Uart::clearRxFifo() {
    rxCount_ = 0;
    rxHead_ = 0;
    timeoutPending_ = false;
    fifoErrorLatch_ = false;
    rxTimeoutDue_ = kNever;
    context_.clock.disarm(rxTimeout_);
}

// ---- Modem lines and the line end ----

void Uart::setModemInputs(const ModemInputs& inputs) {
    if (Trace* trace = context_.trace(); trace != nullptr && !(inputs == lineInputs_))
        [[unlikely]] {
        traceModem(*trace, context_.clock.machineTime(), spec_.base, TraceEvent::Kind::kModemInputs,
                   false, false, inputs);
    }
    lineInputs_ = inputs;
    applyModemInputs();
    update();
}

void Uart::applyModemInputs() {
    ModemInputs now = lineInputs_;
    if (loopback()) {
        now.cts = (mcr_ & kMcrRts) != 0;
        now.dsr = (mcr_ & kMcrDtr) != 0;
        now.ri = (mcr_ & kMcrOut1) != 0;
        now.dcd = (mcr_ & kMcrOut2) != 0;
    }
    if (now.cts != inputs_.cts) {
        msrDeltas_ |= kMsrDcts;
    }
    if (now.dsr != inputs_.dsr) {
        msrDeltas_ |= kMsrDdsr;
    }
    if (inputs_.ri && !now.ri) {
        msrDeltas_ |= kMsrTeri;  // trailing edge of RI only
    }
    if (now.dcd != inputs_.dcd) {
        msrDeltas_ |= kMsrDdcd;
    }
    inputs_ = now;
}

LineFormat Uart::format() const {
    LineFormat format = programmedFormat();
    format.breakOn = format.breakOn && !loopback();
    return format;
}

bool Uart::dtr() const {
    return (mcr_ & kMcrDtr) != 0 && !loopback();
}

bool Uart::rts() const {
    return (mcr_ & kMcrRts) != 0 && !loopback();
}

void Uart::announceOutputs() {
    const bool dtrNow = dtr();
    const bool rtsNow = rts();
    if (dtrNow == lineDtr_ && rtsNow == lineRts_) {
        return;
    }
    lineDtr_ = dtrNow;
    lineRts_ = rtsNow;
    if (Trace* trace = context_.trace()) [[unlikely]] {
        traceModem(*trace, context_.clock.machineTime(), spec_.base,
                   TraceEvent::Kind::kModemOutputs, dtrNow, rtsNow, ModemInputs{});
    }
    if (line_ != nullptr && powered_) {
        line_->modemOutputs(dtrNow, rtsNow);
    }
}

void Uart::announceFormat() {
    const LineFormat now = format();
    if (now == lineFormat_) {
        return;
    }
    lineFormat_ = now;
    if (line_ != nullptr && powered_) {
        line_->formatChanged(now);
    }
}

}  // namespace pc

#include "pic.h"

#include <bit>
#include <stdexcept>

#include "board.h"

namespace pc {

namespace {

// Command bits. A command port write with bit 4 set is ICW1; otherwise bit 3 tells OCW3 (set)
// from OCW2 (clear).
constexpr std::uint8_t kIcw1 = 0x10;
constexpr std::uint8_t kIcw1Icw4 = 0x01;    // IC4: an ICW4 follows
constexpr std::uint8_t kIcw1Single = 0x02;  // SNGL: no cascade, so no ICW3
constexpr std::uint8_t kIcw2VectorBase = 0xF8;
constexpr std::uint8_t kOcw3 = 0x08;
constexpr std::uint8_t kOcw3ReadRegister = 0x02;  // RR: RIS selects what reads give
constexpr std::uint8_t kOcw3ReadIsr = 0x01;       // RIS: ISR rather than IRR
constexpr std::uint8_t kOcw2Eoi = 0x20;           // EOI: the command ends an interrupt
constexpr std::uint8_t kOcw2Level = 0x07;         // L2-L0: the line of a specific command
constexpr int kOcw2CommandShift = 5;              // R, SL and EOI, bits 7-5, as a number
constexpr int kNonSpecificEoi = 1;
constexpr int kSpecificEoi = 3;
constexpr int kRotateOnNonSpecificEoi = 5;
constexpr int kRotateOnSpecificEoi = 7;

// The ports of the pair: each controller's command port (ICW1, OCW2, OCW3; IRR or ISR read)
// and data port (IMR, or ICW2 to ICW4 while initialising).
constexpr std::uint16_t kMasterCommand = 0x20;
constexpr std::uint16_t kMasterData = 0x21;
constexpr std::uint16_t kSlaveCommand = 0xA0;
constexpr std::uint16_t kSlaveData = 0xA1;

// The master input the slave's INT output drives.
constexpr int kCascadeLine = 2;
constexpr std::uint8_t kCascadeBit = 1u << kCascadeLine;

// Interrupts in service at the pair: ISR bits of both, the master's cascade line not counted
// (a slave interrupt in service shows on both).
int depthOf(const Pic8259& master, const Pic8259& slave) {
    return __builtin_popcount(master.isr() & ~unsigned{kCascadeBit}) +
           __builtin_popcount(slave.isr());
}

[[gnu::cold, gnu::noinline]] void traceIrq(Board& machine, TraceEvent::Kind kind, int irq,
                                           std::uint8_t vector, int depth, int controller) {
    TraceEvent e = traceEvent(machine.clock().machineTime(), kind);
    e.irq = irq;
    e.vector = vector;
    e.depth = depth;
    e.controller = controller;
    if (Trace* trace = machine.trace()) {
        trace->record(e);
    }
}

// An IRQ line about to change (before the controllers see it), with the trace on.
[[gnu::cold, gnu::noinline]] void traceIrqLine(Board& machine, const PicPair& pair, int irq,
                                               bool level) {
    if (pair.irqLevel(irq) != level) {
        traceIrq(machine, level ? TraceEvent::Kind::kIrqRaised : TraceEvent::Kind::kIrqLowered, irq,
                 0, depthOf(pair.master(), pair.slave()), 0);
    }
}

// An acknowledge cycle that has just given vector, with the trace on.
[[gnu::cold, gnu::noinline]] void traceAcknowledge(Board& machine, const PicPair& pair,
                                                   std::uint8_t vector) {
    const Pic8259& slave = pair.slave();
    const int irq = vector >= slave.vectorBase() ? 8 + vector - slave.vectorBase()
                                                 : vector - pair.master().vectorBase();
    traceIrq(machine, TraceEvent::Kind::kAcknowledge, irq, vector, depthOf(pair.master(), slave),
             0);
}

}  // namespace

void Pic8259::writeCommand(std::uint8_t value) {
    if (value & kIcw1) {
        // ICW1: clears IMR, ISR and the edge latches, selects IRR for reads.
        icwStep_ = 2;
        icw4Needed_ = (value & kIcw1Icw4) != 0;
        single_ = (value & kIcw1Single) != 0;
        imr_ = 0;
        isr_ = 0;
        edge_ = 0;
        readIsr_ = false;
        return;
    }
    if ((value & kOcw3) == 0) {
        // OCW2.
        switch (value >> kOcw2CommandShift) {
            case kNonSpecificEoi:
            case kRotateOnNonSpecificEoi:  // (rotation itself not modelled)
                // The highest-priority line in service (the lowest set bit) ends.
                isr_ &= static_cast<std::uint8_t>(isr_ - 1);
                break;
            case kSpecificEoi:
            case kRotateOnSpecificEoi:
                isr_ &= static_cast<std::uint8_t>(~(1u << (value & kOcw2Level)));
                break;
            default:  // priority commands: not modelled
                break;
        }
        return;
    }
    // OCW3: RR (bit 1) enables the read selection in RIS (bit 0). Poll and special mask mode
    // are not modelled.
    if (value & kOcw3ReadRegister) {
        readIsr_ = (value & kOcw3ReadIsr) != 0;
    }
}

void Pic8259::writeData(std::uint8_t value) {
    switch (icwStep_) {
        case 2:
            vectorBase_ = static_cast<std::uint8_t>(value & kIcw2VectorBase);
            icwStep_ = single_ ? (icw4Needed_ ? 4 : 0) : 3;
            break;
        case 3:
            icwStep_ = icw4Needed_ ? 4 : 0;
            break;
        case 4:
            icwStep_ = 0;
            break;
        default:
            imr_ = value;
            break;
    }
}

std::uint8_t Pic8259::readCommand() const {
    return readIsr_ ? isr_ : irr();
}

int Pic8259::acknowledge() {
    const int line = pendingLine();
    if (line < 0) {
        return 7;  // the request went away before INTA: IR7, no ISR bit set
    }
    isr_ |= static_cast<std::uint8_t>(1u << line);
    edge_ &= static_cast<std::uint8_t>(~(1u << line));
    return line;
}

PicPair::PicPair(Board& machine) : machine_(machine) {}

IrqDriver PicPair::connect(int irq) {
    if (irq < 0 || irq >= kLines) {
        throw std::invalid_argument("IRQ lines are 0 to 15");
    }
    int& connected = connected_[static_cast<unsigned>(irq)];
    if (connected == kMaxDrivers) {
        throw std::invalid_argument("an IRQ line takes at most 64 devices");
    }
    return IrqDriver(this, irq, std::uint64_t{1} << connected++);
}

void IrqDriver::change(bool high) {
    high_ = high;
    pic_->driveLine(irq_, bit_, high);
}

inline void PicPair::driveLine(int irq, std::uint64_t bit, bool high) {
    std::uint64_t& drivers = drivers_[static_cast<unsigned>(irq)];
    const bool wasHigh = drivers != 0;
    drivers = high ? drivers | bit : drivers & ~bit;
    if ((drivers != 0) != wasHigh) {
        setIrq(irq, !wasHigh);
    }
}

void PicPair::setIrq(int irq, bool level) {
    if (machine_.trace() != nullptr) [[unlikely]] {
        setIrqTraced(irq, level);
        return;
    }
    applyIrq(irq, level);
}

void PicPair::setIrqTraced(int irq, bool level) {
    traceIrqLine(machine_, *this, irq, level);
    applyIrq(irq, level);
}

inline void PicPair::applyIrq(int irq, bool level) {
    if (irq < 8) {
        master_.setInput(irq, level);
    } else {
        slave_.setInput(irq - 8, level);
    }
    update();
}

bool PicPair::irqLevel(int irq) const {
    return irq < 8 ? master_.input(irq) : slave_.input(irq - 8);
}

inline void PicPair::update() {
    // The slave's INT output drives master line 2.
    master_.setInput(kCascadeLine, slave_.pendingLine() >= 0);
    machine_.cpu().setIntr(master_.pendingLine() >= 0);
}

bool PicPair::intr() const {
    return master_.pendingLine() >= 0;
}

std::uint8_t PicPair::acknowledge() {
    if (machine_.trace() != nullptr) [[unlikely]] {
        return acknowledgeTraced();
    }
    return acknowledgeCycle();
}

std::uint8_t PicPair::acknowledgeTraced() {
    const std::uint8_t vector = acknowledgeCycle();
    traceAcknowledge(machine_, *this, vector);
    return vector;
}

inline std::uint8_t PicPair::acknowledgeCycle() {
    std::uint8_t vector;
    const int line = master_.acknowledge();
    if (line == kCascadeLine && (master_.isr() & kCascadeBit)) {
        const int slaveLine = slave_.acknowledge();
        vector = static_cast<std::uint8_t>(slave_.vectorBase() + slaveLine);
    } else {
        vector = static_cast<std::uint8_t>(master_.vectorBase() + line);
    }
    update();
    return vector;
}

std::uint8_t PicPair::ioRead(std::uint16_t port) {
    switch (port) {
        case kMasterCommand:
            return master_.readCommand();
        case kMasterData:
            return master_.readData();
        case kSlaveCommand:
            return slave_.readCommand();
        case kSlaveData:
            return slave_.readData();
        default:
            return 0xFF;
    }
}

void PicPair::ioWrite(std::uint16_t port, std::uint8_t value) {
    if (machine_.trace() != nullptr) [[unlikely]] {
        writeTraced(port, value);
        return;
    }
    switch (port) {
        case kMasterCommand:
            master_.writeCommand(value);
            break;
        case kMasterData:
            master_.writeData(value);
            break;
        case kSlaveCommand:
            slave_.writeCommand(value);
            break;
        case kSlaveData:
            slave_.writeData(value);
            break;
        default:
            return;
    }
    update();
}

void PicPair::writeTraced(std::uint16_t port, std::uint8_t value) {
    const bool command = port == kMasterCommand || port == kSlaveCommand;
    const bool master = port == kMasterCommand || port == kMasterData;
    if (!command && !master && port != kSlaveData) {
        return;
    }
    Pic8259& pic = master ? master_ : slave_;
    const std::uint8_t isrBefore = pic.isr();
    const std::uint8_t imrBefore = pic.imr();
    const bool maskWrite = !command && !pic.initialising();
    if (command) {
        pic.writeCommand(value);
    } else {
        pic.writeData(value);
    }
    update();
    if (maskWrite) {
        TraceEvent e = traceEvent(machine_.clock().machineTime(), TraceEvent::Kind::kMaskWrite);
        e.controller = master ? 0 : 1;
        e.value = value;
        e.oldMask = imrBefore;
        if (Trace* trace = machine_.trace()) {
            trace->record(e);
        }
        return;
    }
    // An EOI command: OCW2 (neither ICW1 nor OCW3) with its EOI bit.
    if (command && (value & (kIcw1 | kOcw3)) == 0 && (value & kOcw2Eoi) != 0) {
        const std::uint8_t ended = isrBefore & ~pic.isr();
        const int line = ended == 0 ? -1 : __builtin_ctz(ended) + (master ? 0 : 8);
        traceIrq(machine_, TraceEvent::Kind::kEoi, line, 0, depthOf(master_, slave_),
                 master ? 0 : 1);
    }
}

}  // namespace pc

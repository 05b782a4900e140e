#include "pic.h"

#include <bit>
#include <stdexcept>

#include "machine.h"

namespace pc {

namespace {

// Interrupts in service at the pair: ISR bits of both, the master's cascade line not counted
// (a slave interrupt in service shows on both).
int depthOf(const Pic8259& master, const Pic8259& slave) {
    return __builtin_popcount(master.isr() & ~0x04u) + __builtin_popcount(slave.isr());
}

[[gnu::cold, gnu::noinline]] void traceIrq(Machine& machine, TraceEvent::Kind kind, int irq,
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
[[gnu::cold, gnu::noinline]] void traceIrqLine(Machine& machine, const PicPair& pair, int irq,
                                               bool level) {
    if (pair.irqLevel(irq) != level) {
        traceIrq(machine, level ? TraceEvent::Kind::kIrqRaised : TraceEvent::Kind::kIrqLowered, irq,
                 0, depthOf(pair.master(), pair.slave()), 0);
    }
}

// An acknowledge cycle that has just given vector, with the trace on.
[[gnu::cold, gnu::noinline]] void traceAcknowledge(Machine& machine, const PicPair& pair,
                                                   std::uint8_t vector) {
    const Pic8259& slave = pair.slave();
    const int irq = vector >= slave.vectorBase() ? 8 + vector - slave.vectorBase()
                                                 : vector - pair.master().vectorBase();
    traceIrq(machine, TraceEvent::Kind::kAcknowledge, irq, vector, depthOf(pair.master(), slave),
             0);
}

}  // namespace

void Pic8259::setInput(int line, bool level) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << line);
    if (level) {
        if ((levels_ & bit) == 0) {
            edge_ |= bit;  // rising edge
        }
        levels_ |= bit;
    } else {
        levels_ &= static_cast<std::uint8_t>(~bit);
        edge_ &= static_cast<std::uint8_t>(~bit);
    }
}

void Pic8259::writeCommand(std::uint8_t value) {
    if (value & 0x10) {
        // ICW1: clears IMR, ISR and the edge latches, selects IRR for reads.
        icwStep_ = 2;
        icw4Needed_ = (value & 0x01) != 0;
        single_ = (value & 0x02) != 0;
        imr_ = 0;
        isr_ = 0;
        edge_ = 0;
        readIsr_ = false;
        return;
    }
    if ((value & 0x08) == 0) {
        // OCW2.
        switch (value >> 5) {
            case 1:  // non-specific EOI
            case 5:  // rotate on non-specific EOI (rotation itself not modelled)
                // The highest-priority line in service (the lowest set bit) ends.
                isr_ &= static_cast<std::uint8_t>(isr_ - 1);
                break;
            case 3:  // specific EOI
            case 7:  // rotate on specific EOI
                isr_ &= static_cast<std::uint8_t>(~(1u << (value & 7)));
                break;
            default:  // priority commands: not modelled
                break;
        }
        return;
    }
    // OCW3: RR (bit 1) enables the read selection in RIS (bit 0). Poll and special mask mode
    // are not modelled.
    if (value & 0x02) {
        readIsr_ = (value & 0x01) != 0;
    }
}

void Pic8259::writeData(std::uint8_t value) {
    switch (icwStep_) {
        case 2:
            vectorBase_ = static_cast<std::uint8_t>(value & 0xF8);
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

int Pic8259::pendingLine() const {
    const unsigned requests = irr() & static_cast<std::uint8_t>(~imr_);
    if (requests == 0) {
        return -1;
    }
    // Fully nested: a line in service blocks itself and everything below it, so the highest
    // request (lowest line) counts only when it outranks the highest line in service.
    const int line = std::countr_zero(requests);
    const int inService = isr_ != 0 ? std::countr_zero(static_cast<unsigned>(isr_)) : 8;
    return line < inService ? line : -1;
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

PicPair::PicPair(Machine& machine) : machine_(machine) {}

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

void PicPair::update() {
    // The slave's INT output drives master line 2.
    master_.setInput(2, slave_.pendingLine() >= 0);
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
    if (line == 2 && (master_.isr() & 0x04)) {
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
        case 0x20:
            return master_.readCommand();
        case 0x21:
            return master_.readData();
        case 0xA0:
            return slave_.readCommand();
        case 0xA1:
            return slave_.readData();
        default:
            return 0xFF;
    }
}

void PicPair::ioWrite(std::uint16_t port, std::uint8_t value) {
    if (machine_.trace() != nullptr && (port == 0x20 || port == 0xA0)) [[unlikely]] {
        writeCommandTraced(port, value);
        return;
    }
    switch (port) {
        case 0x20:
            master_.writeCommand(value);
            break;
        case 0x21:
            master_.writeData(value);
            break;
        case 0xA0:
            slave_.writeCommand(value);
            break;
        case 0xA1:
            slave_.writeData(value);
            break;
        default:
            return;
    }
    update();
}

void PicPair::writeCommandTraced(std::uint16_t port, std::uint8_t value) {
    Pic8259& pic = port == 0x20 ? master_ : slave_;
    const std::uint8_t isrBefore = pic.isr();
    pic.writeCommand(value);
    update();
    // An EOI command: OCW2 (bits 4 and 3 clear) with its EOI bit (5).
    if ((value & 0x18) == 0 && (value & 0x20) != 0) {
        const std::uint8_t ended = isrBefore & ~pic.isr();
        const int line = ended == 0 ? -1 : __builtin_ctz(ended) + (port == 0x20 ? 0 : 8);
        traceIrq(machine_, TraceEvent::Kind::kEoi, line, 0, depthOf(master_, slave_),
                 port == 0x20 ? 0 : 1);
    }
}

}  // namespace pc

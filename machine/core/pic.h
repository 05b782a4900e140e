// The PC's two 8259A programmable interrupt controllers, master at 20h/21h and slave at
// A0h/A1h cascaded on master line 2, in the state a PC BIOS leaves them: vector bases 08h and
// 70h, edge-triggered, fully nested fixed priority, non-specific EOI.
//
// Modelled: IRR, ISR, IMR; edge detection on each input (IRR set on a low-to-high transition
// only); OCW2 non-specific EOI (20h) and specific EOI (60h+n); OCW3 selection of IRR or ISR
// for reads of 20h/A0h; the cascade; a request that has gone away by the acknowledge answered
// with IR7 (no ISR bit set), as the chip does. ICW sequences are accepted and reprogram the
// vector base; nothing in the system sends them. Rotation, poll mode and special mask mode
// are not modelled.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace pc {

class Board;
class PicPair;

// One device's output onto an IRQ line. The line is a wire that every device connected to it
// drives wired-OR: the controller's input is high while any of them drives it. A device says
// only whether it drives its own line; which devices share the line, and what they drive, it
// never learns. Made by PicPair::connect; drive with the machine lock held.
class IrqDriver {
  public:
    inline void drive(bool high);
    bool driving() const { return high_; }

  private:
    friend class PicPair;
    IrqDriver(PicPair* pic, int irq, std::uint64_t bit) : pic_(pic), bit_(bit), irq_(irq) {}
    // The output changes. Out of line, so that where nothing changes (most register
    // accesses) the device pays only drive's comparison, inlined in its own code.
    [[gnu::noinline]] void change(bool high);

    PicPair* pic_ = nullptr;
    std::uint64_t bit_ = 0;  // this device's bit among its line's drivers
    int irq_ = 0;
    bool high_ = false;
};

class Pic8259 {
  public:
    explicit Pic8259(std::uint8_t vectorBase) : vectorBase_(vectorBase) {}

    // Input line level (lock held). Sets IRR on a rising edge.
    inline void setInput(int line, bool level);
    bool input(int line) const { return (levels_ >> line) & 1; }

    void writeCommand(std::uint8_t value);  // port 20h / A0h
    void writeData(std::uint8_t value);     // port 21h / A1h
    std::uint8_t readCommand() const;       // IRR or ISR, as OCW3 selected
    std::uint8_t readData() const { return imr_; }

    // The line the controller would present to the CPU now, or -1 (IRR & ~IMR outranking ISR).
    inline int pendingLine() const;
    // INTA: moves the pending line from IRR to ISR and returns it; with nothing pending (the
    // request vanished) returns 7 without touching ISR, as the chip does.
    int acknowledge();

    // IRR: an edge-triggered request is latched on the rising edge and stays only while the
    // input is still high (a request whose line has dropped is gone, as on the chip).
    std::uint8_t irr() const { return edge_ & levels_; }
    std::uint8_t isr() const { return isr_; }
    std::uint8_t imr() const { return imr_; }
    std::uint8_t vectorBase() const { return vectorBase_; }
    void setImr(std::uint8_t imr) { imr_ = imr; }
    // Whether the next data port write is an initialisation word rather than the IMR.
    bool initialising() const { return icwStep_ != 0; }

  private:
    std::uint8_t edge_ = 0;  // edge-sense latches
    std::uint8_t isr_ = 0;
    std::uint8_t imr_ = 0;
    std::uint8_t levels_ = 0;  // present input levels, for edge detection
    std::uint8_t vectorBase_;
    bool readIsr_ = false;  // OCW3 RR/RIS: next command-port read returns ISR
    int icwStep_ = 0;       // 0: not initialising; 2, 3, 4: next data write is ICWn
    bool icw4Needed_ = false;
    bool single_ = false;
};

class PicPair {
  public:
    explicit PicPair(Board& machine);

    // Connects one more device to IRQ line 0 to 15 (before boot): its output onto the wire.
    // A line takes at most kMaxDrivers devices.
    IrqDriver connect(int irq);
    static constexpr int kMaxDrivers = 64;

    // Sets the controller's input for IRQ line 0 to 15 (lock held, any thread), as the wire
    // does when its level changes; tests use it to drive a line no device is connected to.
    // Recomputes INTR.
    void setIrq(int irq, bool level);
    bool irqLevel(int irq) const;

    std::uint8_t ioRead(std::uint16_t port);
    void ioWrite(std::uint16_t port, std::uint8_t value);

    // INTR as the CPU sees it.
    bool intr() const;
    // The interrupt acknowledge cycle: returns the vector. Lock held.
    std::uint8_t acknowledge();

    Pic8259& master() { return master_; }
    Pic8259& slave() { return slave_; }
    const Pic8259& master() const { return master_; }
    const Pic8259& slave() const { return slave_; }

  private:
    friend class IrqDriver;
    static constexpr int kLines = 16;

    // A device's output onto line irq changed: the wire's level follows its drivers, and the
    // controller's input changes only when the wire's level does.
    void driveLine(int irq, std::uint64_t bit, bool high);
    [[gnu::always_inline]] void update();  // recompute the cascade input and INTR, tell the CPU
    // The work of setIrq and acknowledge, and their forms with the trace on (which record it);
    // a port write with the trace on records the EOI or the mask change it makes.
    [[gnu::always_inline]] void applyIrq(int irq, bool level);
    [[gnu::always_inline]] std::uint8_t acknowledgeCycle();
    [[gnu::cold, gnu::noinline]] void setIrqTraced(int irq, bool level);
    [[gnu::cold, gnu::noinline]] std::uint8_t acknowledgeTraced();
    [[gnu::cold, gnu::noinline]] void writeTraced(std::uint16_t port, std::uint8_t value);

    Board& machine_;
    Pic8259 master_{0x08};
    Pic8259 slave_{0x70};
    std::array<std::uint64_t, kLines> drivers_{};  // per line, a bit for each device driving it
    std::array<int, kLines> connected_{};          // per line, the devices connected to it
};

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

void IrqDriver::drive(bool high) {
    if (high != high_) {
        change(high);
    }
}

}  // namespace pc

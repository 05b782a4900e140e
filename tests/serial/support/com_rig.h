// A modelled PC for the COM library's tests: manual clock, the system timer ticking, UARTs as
// the test lists them, and a bus spy in front of every UART that records each register access
// the program makes, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/core/machine.h"
#include "machine/lines/scripted_peer.h"
#include "machine/uart/uart.h"

namespace support {

// Records the accesses to one UART's eight ports and passes them on. Recording happens inside
// register accesses, possibly at interrupt level, so the record has a fixed capacity.
class BusSpy final : public pc::IoDevice {
  public:
    struct Access {
        bool bWrite;
        int nOffset;  // from the UART's base
        int nValue;   // read or written
    };

    // target null: nothing answers (reads give FFh, writes go nowhere).
    BusSpy(pc::IoDevice* target, std::uint16_t base);
    std::uint8_t ioRead(std::uint16_t port) override;
    void ioWrite(std::uint16_t port, std::uint8_t value) override;

    // The accesses since the last take, and forgets them.
    std::vector<Access> take();
    // The same as text: reads "R5", writes "W3=80", separated by spaces.
    std::string takeText();
    // The values written to one offset since the last take (keeps the record).
    std::vector<int> writesTo(int nOffset) const;
    void clear() { record_.clear(); }
    size_t count() const { return record_.size(); }

    // Runs fn (machine lock held) right after the nth access from now, 1 being the next one:
    // the place to make something happen between two register accesses of an operation.
    void after(int n, std::function<void()> fn);

  private:
    void note(bool bWrite, std::uint16_t port, std::uint8_t value);
    void countdown();
    pc::IoDevice* target_;
    std::uint16_t base_;
    std::vector<Access> record_;  // capacity reserved up front
    int nCountdown_ = 0;
    std::function<void()> after_;
};

// Called after every access through any spy, with the machine lock held (after the spy's own
// countdown): the place for a test that acts at every register access. Null: nothing.
extern void (*gAccessHook)();

class Rig {
  public:
    // COM1 at 3F8h/IRQ 4 and COM2 at 2F8h/IRQ 3 are the usual; see Uart() below.
    explicit Rig(std::vector<pc::UartSpec> uarts, bool bPacing = true);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    pc::Machine& machine() { return *machine_; }
    pc::Uart& uart(int nIndex) { return machine_->uart(nIndex); }
    BusSpy& spy(int nIndex) { return *spies_.at(static_cast<size_t>(nIndex)); }
    // I/O ports 0 to 7, where a port whose address is 0 would land; nothing answers there.
    BusSpy& lowSpy() { return *low_; }

    // A register that reading does not change (IER, LCR, MCR, SCR), read past the spy.
    int reg(int nIndex, int nOffset);
    // The divisor latch, read past the spy.
    int divisor(int nIndex);

    void advance(pc::Nanos nDelta) { machine_->clock().advance(nDelta); }
    // Advances in steps until fn() holds or nLimit has passed; gives whether it held.
    template <class Fn>
    bool advanceUntil(Fn&& fn, pc::Nanos nLimit, pc::Nanos nStep = 10 * pc::kMicrosecond) {
        for (pc::Nanos nDone = 0; nDone <= nLimit; nDone += nStep) {
            if (fn()) {
                return true;
            }
            advance(nStep);
        }
        return fn();
    }

  private:
    std::unique_ptr<pc::Machine> machine_;
    std::vector<std::unique_ptr<BusSpy>> spies_;
    std::unique_ptr<BusSpy> low_;
};

pc::UartSpec Uart(std::uint16_t base, int irq, pc::ChipKind kind,
                  std::shared_ptr<pc::LineEnd> line = nullptr);

// A character time at the given rate and format, for advancing the clock by whole characters.
pc::Nanos CharTime(int nBauds, int nWordLen, bool bParity, int nStopBits);

// IRQ mask bits of the two 8259As, read past the bus.
int MasterMask(pc::Machine& machine);
int SlaveMask(pc::Machine& machine);

// Calls of the C library's memcpy made from inside the library's resident sections since the
// program started (test_serial links with --wrap=memcpy; sanitizer builds copy through their
// own routine, which this does not see).
long ResidentMemcpyCalls();

}  // namespace support

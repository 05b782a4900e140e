/*
 * Builds a modelled PC on a manual clock and records the UART traffic of the program running on
 * it. Rig maps a BusSpy over each UART's eight ports, adds one with no target at ports 0 to 7, and
 * then boots the machine. An access through a spy is recorded and passed to the chip, after which
 * the countdown and the global hook run. Register and divisor reads by the test go straight to the
 * chip under the machine lock, so they leave no trace in the record.
 */
#include "serial/support/com_rig.h"

#include <cstdio>

#include "serial/com.h"

namespace support {

namespace {
constexpr size_t kSpyCapacity = 1 << 16;  // more accesses than any one step of a test makes
}

BusSpy::BusSpy(pc::IoDevice* target, std::uint16_t base) : target_(target), base_(base) {
    record_.reserve(kSpyCapacity);
}

void BusSpy::note(bool bWrite, std::uint16_t port, std::uint8_t value) {
    // A full record drops further accesses, so push_back never reallocates at interrupt level.
    if (record_.size() < record_.capacity()) {
        record_.push_back(Access{bWrite, port - base_, value});
    }
}

void BusSpy::after(int n, std::function<void()> fn) {
    nCountdown_ = n;
    after_ = std::move(fn);
}

void (*gAccessHook)() = nullptr;

void BusSpy::countdown() {
    // A count of 1 reaches 0 on the next access and runs the callback once; at 0 the countdown is
    // off.
    if (nCountdown_ > 0 && --nCountdown_ == 0) {
        after_();
    }
    if (gAccessHook != nullptr) {
        gAccessHook();
    }
}

std::uint8_t BusSpy::ioRead(std::uint16_t port) {
    std::uint8_t value = target_ != nullptr ? target_->ioRead(port) : 0xFF;
    note(false, port, value);
    countdown();
    return value;
}

void BusSpy::ioWrite(std::uint16_t port, std::uint8_t value) {
    // Recorded before the chip sees it, so any access the write sets off comes later in the
    // record.
    note(true, port, value);
    if (target_ != nullptr) {
        target_->ioWrite(port, value);
    }
    countdown();
}

std::vector<BusSpy::Access> BusSpy::take() {
    // Copied, not moved: moving would give away the reserved storage, and note() drops everything
    // once capacity is 0.
    std::vector<Access> taken(record_.begin(), record_.end());
    record_.clear();
    return taken;
}

std::string BusSpy::takeText() {
    std::string text;
    for (const Access& access : take()) {
        char aItem[16];
        if (access.bWrite) {
            std::snprintf(aItem, sizeof aItem, "W%d=%02X", access.nOffset, access.nValue);
        } else {
            std::snprintf(aItem, sizeof aItem, "R%d", access.nOffset);
        }
        if (!text.empty()) {
            text += ' ';
        }
        text += aItem;
    }
    return text;
}

std::vector<int> BusSpy::writesTo(int nOffset) const {
    std::vector<int> values;
    for (const Access& access : record_) {
        if (access.bWrite && access.nOffset == nOffset) {
            values.push_back(access.nValue);
        }
    }
    return values;
}

Rig::Rig(std::vector<pc::UartSpec> uarts, bool bPacing) {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.pacing = bPacing;
    config.systemTimer = true;
    config.uarts = std::move(uarts);
    machine_ = std::make_unique<pc::Machine>(std::move(config));
    for (int i = 0; i < machine_->uartCount(); ++i) {
        std::uint16_t base = machine_->config().uarts[static_cast<size_t>(i)].base;
        spies_.push_back(std::make_unique<BusSpy>(&machine_->uart(i), base));
        machine_->mapIo(base, 8, spies_.back().get());
    }
    low_ = std::make_unique<BusSpy>(nullptr, 0);
    machine_->mapIo(0, 8, low_.get());
    machine_->boot();
}

Rig::~Rig() {
    // The library's exit hook must find nothing to do once the machine is gone.
    if (bCOMInit) {
        COMShutdown();
    }
    machine_->powerOff();
}

int Rig::reg(int nIndex, int nOffset) {
    pc::MachineLock guard(machine_->lock());
    std::uint16_t base = machine_->config().uarts[static_cast<size_t>(nIndex)].base;
    return uart(nIndex).ioRead(static_cast<std::uint16_t>(base + nOffset));
}

int Rig::divisor(int nIndex) {
    pc::MachineLock guard(machine_->lock());
    pc::Uart& chip = uart(nIndex);
    std::uint16_t base = machine_->config().uarts[static_cast<size_t>(nIndex)].base;
    std::uint8_t lcr = chip.ioRead(base + 3);
    // With LCR bit 7 set, offsets 0 and 1 reach the divisor latch, low byte first: 0Ch and 00h
    // give 12. The old LCR must go back, or later data and IER accesses would hit the latch.
    chip.ioWrite(base + 3, lcr | 0x80);
    int nDivisor = chip.ioRead(base + 0) | (chip.ioRead(base + 1) << 8);
    chip.ioWrite(base + 3, lcr);
    return nDivisor;
}

pc::UartSpec Uart(std::uint16_t base, int irq, pc::ChipKind kind,
                  std::shared_ptr<pc::LineEnd> line) {
    pc::UartSpec spec;
    spec.base = base;
    spec.irq = irq;
    spec.kind = kind;
    spec.line = std::move(line);
    return spec;
}

pc::Nanos CharTime(int nBauds, int nWordLen, bool bParity, int nStopBits) {
    // One start bit comes first: 8N1 makes 1 + 8 + 0 + 1 = 10 bits. The final + 1 makes up for the
    // division rounding down.
    int nBits = 1 + nWordLen + (bParity ? 1 : 0) + nStopBits;
    return static_cast<pc::Nanos>(nBits) * pc::kSecond / nBauds + 1;
}

int MasterMask(pc::Machine& machine) {
    pc::MachineLock guard(machine.lock());
    return machine.pic().master().imr();
}

// Bits 0 to 7 here stand for IRQ 8 to 15; a set bit masks its line.
int SlaveMask(pc::Machine& machine) {
    pc::MachineLock guard(machine.lock());
    return machine.pic().slave().imr();
}

}  // namespace support

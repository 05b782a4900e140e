/*
 * Puts the serial devices on a Board: the constructor creates one Uart per configured spec,
 * connected to the board's clock, lock, interrupt controller and I/O map, and power changes are
 * passed on to them in that order.
 */
#include "machine.h"

#include <cstdint>
#include <utility>

namespace pc {

Machine::Machine(MachineConfig config) : Board(std::move(config)) {
    for (const UartSpec& spec : this->config().uarts) {
        DeviceContext context{
            .clock = clock(),
            .lock = lock(),
            .irq = pic().connect(spec.irq),
            .pacing = this->config().pacing,
            .mapIo = [this](std::uint16_t first, int count,
                            IoDevice* device) { mapIo(first, count, device); },
            .traceSlot = traceSlot(),
            .board = *this,
        };
        uarts_.push_back(std::make_unique<Uart>(std::move(context), spec));
    }
}

Machine::~Machine() {
    // Power goes off before the lock is taken; the devices are then destroyed while the Board base
    // they refer to still exists.
    powerOff();
    MachineLock guard(lock());
    uarts_.clear();
}

void Machine::powerOnDevices() {
    for (auto& uart : uarts_) {
        uart->powerOn();
    }
}

void Machine::powerOffDevices() {
    for (auto& uart : uarts_) {
        uart->powerOff();
    }
}

void Machine::powerFail() {
    Machine* machine = current();
    if (machine == nullptr) {
        return;
    }
    for (auto& uart : machine->uarts_) {
        uart->powerFail();
    }
}

}  // namespace pc

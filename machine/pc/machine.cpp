#include "machine.h"

namespace pc {

Machine::Machine(MachineConfig config) : Board(std::move(config)) {
    for (const UartSpec& spec : this->config().uarts) {
        uarts_.push_back(std::make_unique<Uart>(*this, spec));
    }
}

Machine::~Machine() {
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

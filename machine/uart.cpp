/*
 * Claims eight consecutive I/O ports from the spec's base on the machine's bus. Reads there give
 * FFh, writes and received frames change nothing, and DTR and RTS read inactive.
 */
#include "uart.h"

namespace pc {

// The bus is given this object's own address.
Uart::Uart(Machine& machine, const UartSpec& spec) : machine_(machine), spec_(spec) {
    machine_.mapIo(spec_.base, 8, this);
}

Uart::~Uart() = default;

void Uart::powerOn() {}
void Uart::powerOff() {}
void Uart::powerFail() {}

std::uint8_t Uart::ioRead(std::uint16_t port) {
    (void)port;
    return 0xFF;
}

void Uart::ioWrite(std::uint16_t port, std::uint8_t value) {
    (void)port;
    (void)value;
}

void Uart::receive(const Frame& frame) {
    (void)frame;
}
void Uart::setModemInputs(const ModemInputs& inputs) {
    (void)inputs;
}
LineFormat Uart::format() const {
    return LineFormat{};
}
bool Uart::dtr() const {
    return false;
}
bool Uart::rts() const {
    return false;
}

}  // namespace pc

// 8250-family UART model: 8250, 16450, 16550, 16550A.
// (The register model is filled in with the UART work; the machine relies on the members
// declared here.)
#pragma once

#include <cstdint>

#include "line.h"
#include "machine.h"

namespace pc {

class Uart : public IoDevice, public LinePort {
  public:
    // Maps the UART's eight ports at spec.base on the machine's bus.
    Uart(Machine& machine, const UartSpec& spec);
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
    Machine& machine() override { return machine_; }

  private:
    Machine& machine_;
    UartSpec spec_;
};

}  // namespace pc

// The modelled PC assembled: the board (machine/core/board.h) and the UARTs that its
// configuration lists, each on its line. Tests build the machines they need and boot them;
// the program boots the default PC (machine/startup).
//
// Threads: the thread that calls boot() is the CPU (machine/core/cpu.h); it runs the program
// and every clock event. Other threads (host I/O threads, the CPU's watchdog in real-time mode)
// change device state only with the machine lock held, and never run system code.
//
// The machine is reached by the system only through the platform services in interrupts/.
// Tests may use everything here, including the test APIs marked as such.
#pragma once

#include <memory>
#include <vector>

#include "machine/core/board.h"
#include "machine/uart/uart.h"

namespace pc {

class Machine : public Board {
  public:
    // Builds the board and a UART for each entry of config.uarts, each given its context of the
    // board (machine/core/device_context.h): its ports on the bus, its IRQ line.
    explicit Machine(MachineConfig config);
    ~Machine() override;

    // The machine the platform services talk to; null before boot and after power-off.
    static Machine* current() { return static_cast<Machine*>(Board::current()); }
    // The program is dying abnormally: restore host devices (async-signal-safe).
    static void powerFail();

    int uartCount() const { return static_cast<int>(uarts_.size()); }
    Uart& uart(int index) { return *uarts_.at(index); }

  private:
    void powerOnDevices() override;
    void powerOffDevices() override;

    std::vector<std::unique_ptr<Uart>> uarts_;
};

}  // namespace pc

// What a device built on the board is given of it, in place of the whole board: the clock its
// events run on, the machine lock, its output onto its IRQ line, the trace, whether line
// pacing is on, and the bus mapping that puts its ports on the I/O bus. The machine
// (machine/pc/machine.h) builds one for each device it puts on the board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "clock.h"
#include "machine_lock.h"
#include "pic.h"
#include "trace.h"

namespace pc {

class Board;
class IoDevice;

struct DeviceContext {
    Clock& clock;
    MachineMutex& lock;
    IrqDriver irq;  // the device's output onto its IRQ line
    // Characters take their programmed character time on the line (MachineConfig::pacing).
    bool pacing;
    // Puts the device's ports first .. first + count - 1 on the bus (before boot).
    std::function<void(std::uint16_t first, int count, IoDevice* device)> mapIo;
    // The board's trace, which is set after the devices are built (before boot); read it
    // through trace().
    const std::unique_ptr<Trace>& traceSlot;
    // The board the device is on, for a device that is one end of a line to hand to its far
    // end (LinePort::machine()); the device itself reaches the board only through the fields
    // above.
    Board& board;

    // The trace (PC_TRACE), or null when it is off (traceIn).
    Trace* trace() const { return traceIn(traceSlot); }
};

}  // namespace pc

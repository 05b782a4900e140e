/*
 * Joins two line ends back to back: a frame sent into one end is handed to the port attached at
 * the other, and one end's DTR and RTS become the other's modem inputs through kNullModemWiring.
 * Both ends live inside one Cable and find each other through it. Each end stores the outputs its
 * UART last drove, so that a side attached later still learns their levels.
 */
#include "null_modem.h"

#include <cstdio>
#include <cstdlib>

#include "machine/core/board.h"

namespace pc {

namespace {

struct Cable;

class CableEnd final : public LineEnd {
  public:
    CableEnd(Cable& cable, int side) : cable_(cable), side_(side) {}

    void attach(LinePort& port) override;
    void detach() override;
    void transmit(const Frame& frame) override;
    void modemOutputs(bool dtr, bool rts) override;

    LinePort* port = nullptr;
    bool dtr = false;  // this side's outputs as its UART last drove them
    bool rts = false;

  private:
    CableEnd& other();
    void driveOther();

    Cable& cable_;
    int side_;
};

struct Cable {
    // The ends refer back to the Cable that holds them, so it must stay where it was built; a
    // copy's ends would still point at the first cable.
    CableEnd ends[2] = {CableEnd(*this, 0), CableEnd(*this, 1)};
};

bool output(const CableEnd& end, Pin pin) {
    switch (pin) {
        case Pin::kDtr:
            return end.dtr;
        case Pin::kRts:
            return end.rts;
        default:
            return false;
    }
}

// Levels are ORed in, so an input fed by several wires is active when one of them is, and an input
// with no wire stays inactive.
void setInput(ModemInputs& inputs, Pin pin, bool level) {
    switch (pin) {
        case Pin::kCts:
            inputs.cts = inputs.cts || level;
            break;
        case Pin::kDsr:
            inputs.dsr = inputs.dsr || level;
            break;
        case Pin::kDcd:
            inputs.dcd = inputs.dcd || level;
            break;
        case Pin::kRi:
            inputs.ri = inputs.ri || level;
            break;
        default:
            break;
    }
}

bool carriesData() {
    for (const Wire& wire : kNullModemWiring) {
        if (wire.from == Pin::kTxd && wire.to == Pin::kRxd) {
            return true;
        }
    }
    return false;
}

CableEnd& CableEnd::other() {
    return cable_.ends[1 - side_];
}

void CableEnd::attach(LinePort& linePort) {
    CableEnd& far = other();
    if (far.port != nullptr && &far.port->machine() != &linePort.machine()) {
        std::fputs("null modem: both ends must be on one machine\n", stderr);
        std::abort();
    }
    // Must come before far.driveOther(), which reaches this port through the pointer set here and
    // brings it the levels the far side already holds.
    port = &linePort;
    dtr = linePort.dtr();
    rts = linePort.rts();
    driveOther();
    far.driveOther();
}

void CableEnd::detach() {
    // The outputs fall while the far port can still be told, so its CTS, DSR and DCD go inactive
    // with them.
    dtr = rts = false;
    driveOther();
    port = nullptr;
}

void CableEnd::transmit(const Frame& frame) {
    LinePort* far = other().port;
    if (far != nullptr && carriesData()) {
        far->receive(frame);
    }
}

void CableEnd::modemOutputs(bool dtrNow, bool rtsNow) {
    dtr = dtrNow;
    rts = rtsNow;
    driveOther();
}

// Sets the other side's modem inputs from this side's outputs through the wiring table.
void CableEnd::driveOther() {
    LinePort* far = other().port;
    if (far == nullptr) {
        return;
    }
    ModemInputs inputs;
    for (const Wire& wire : kNullModemWiring) {
        // With DTR on and RTS off this sets DSR and DCD and leaves CTS off; the TXD wire falls
        // through both switches and changes nothing.
        setInput(inputs, wire.to, output(*this, wire.from));
    }
    far->setModemInputs(inputs);
}

}  // namespace

std::pair<std::shared_ptr<LineEnd>, std::shared_ptr<LineEnd>> NullModem::make() {
    auto cable = std::make_shared<Cable>();
    // Each end shares ownership of the whole cable.
    return {std::shared_ptr<LineEnd>(cable, &cable->ends[0]),
            std::shared_ptr<LineEnd>(cable, &cable->ends[1])};
}

}  // namespace pc

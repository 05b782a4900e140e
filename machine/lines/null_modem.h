// A null-modem cable between two modelled UARTs of one machine: each side's transmitted data
// reaches the other's receiver, and each side's modem outputs drive the other's inputs as the
// usual cable wires them (the table below, applied in both directions):
//
//   this side        other side
//   TXD          ->  RXD
//   DTR          ->  DSR and DCD
//   RTS          ->  CTS
//   (nothing)    ->  RI, which stays inactive
//
// The cable itself takes no time: a frame is at the other receiver when the sending UART's
// transmitter finishes it (the sender's UART paces it), and a modem line changes at the other
// end when its driver changes. Both ends must belong to UARTs of the same machine (they share
// its lock). An end whose far side is not attached sees its inputs inactive and its frames go
// nowhere.
//
//   auto [a, b] = pc::NullModem::make();
//   config.uarts.push_back(UartSpec{0x3F8, 4, ChipKind::k16550A, a});
//   config.uarts.push_back(UartSpec{0x2F8, 3, ChipKind::k16550A, b});
#pragma once

#include <memory>
#include <utility>

#include "machine/core/line.h"

namespace pc {

enum class Pin : std::uint8_t { kTxd, kRxd, kDtr, kRts, kDsr, kCts, kDcd, kRi };

struct Wire {
    Pin from;  // an output on one side
    Pin to;    // the input it drives on the other side
};

// The cable's wiring, one entry per wire, the same from either side.
inline constexpr Wire kNullModemWiring[] = {
    {Pin::kTxd, Pin::kRxd},
    {Pin::kDtr, Pin::kDsr},
    {Pin::kDtr, Pin::kDcd},
    {Pin::kRts, Pin::kCts},
};

class NullModem {
  public:
    // The cable's two ends, for the line fields of two UartSpecs. Either end keeps the cable.
    static std::pair<std::shared_ptr<LineEnd>, std::shared_ptr<LineEnd>> make();
};

}  // namespace pc

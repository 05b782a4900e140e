// The registers of the 8250 family as a driver reads them, by name: the text the UART's trace
// events and the tests' failure messages show. On the board beside the trace, which decodes the
// register accesses it records with it.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

// A register value with its bits named, e.g. uartRegisterText(5, 0x61) gives
// "LSR 61h [DR THRE TEMT]". offset is the register's offset as read (1 IER, 2 IIR, 3 LCR,
// 4 MCR, 5 LSR, 6 MSR); other offsets give the value alone.
std::string uartRegisterText(int offset, std::uint8_t value);

}  // namespace pc

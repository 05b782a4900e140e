// The registers of the 8250 family as a driver reads them, by name: the text the UART's trace
// events and the tests' failure messages show. On the board beside the trace, which decodes the
// register accesses it records with it.
#pragma once

#include <cstdint>
#include <string>

namespace pc {

// The error bits of LSR, which a received character carries with it.
constexpr std::uint8_t kLsrOverrun = 0x02;
constexpr std::uint8_t kLsrParityError = 0x04;
constexpr std::uint8_t kLsrFramingError = 0x08;
constexpr std::uint8_t kLsrBreak = 0x10;

// A register value with its bits named, e.g. uartRegisterText(5, 0x61) gives
// "LSR 61h [DR THRE TEMT]". offset is the register's offset (1 IER, 2 IIR as read or FCR as
// written, 3 LCR, 4 MCR, 5 LSR, 6 MSR); other offsets give the value alone.
std::string uartRegisterText(int offset, std::uint8_t value, bool written = false);

// A received character's error bits of LSR in words: ", parity error, framing error, break"
// for the bits set, in that order; "" for none.
std::string uartErrorText(std::uint8_t lsrErrors);

}  // namespace pc

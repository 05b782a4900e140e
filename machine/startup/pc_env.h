// The default PC as the environment describes it: what stands on each serial port's line.
//
// PC_COM1 to PC_COM4 each name what is at that port's standard address (COM1 3F8h/IRQ 4, COM2
// 2F8h/IRQ 3, COM3 3E8h/IRQ 4, COM4 2E8h/IRQ 3). A value is a kind, optionally followed by
// options after commas:
//
//   board[,OPTIONS]   a 16550A with the simulated sensor board on its line (COM1's default);
//                     the board's options are those of parseSensorBoardOptions
//   idle[,OPTIONS]    a 16550A with nothing on its line (COM2's default)
//   none              no UART at that address (COM3's and COM4's default)
//   OPTIONS           the port's default kind with these options (on COM3 and COM4: idle)
//   a host line end   a device path, "pty", "tcp:HOST:PORT", "listen:PORT" (see host_line.h),
//                     with that line end's own options after the comma
//
// One option applies to every kind that has a UART: chip=8250|16450|16550|16550A. An unset
// or empty variable means the port's default. The clock runs in real time.
//
// PC_LAG=DURATION is the machine's lag budget (MachineConfig::lagBudget): how far machine time
// may fall behind host time while the CPU is halted, in the board's duration form (200ms, 4ms,
// 0ns), from 0 to 1s. Unset or empty: kProgramLagBudget.
//
// PC_STATS=FILE makes the machine write its counters to FILE at power-off (MachineConfig::
// statsPath), for benchmarks of the program.
#pragma once

#include <string>

#include "machine/core/machine.h"

namespace pc {

// Gives the value of an environment variable, or null when it is not set (getenv).
using EnvironmentLookup = const char* (*)(const char* name);

// The default PC with PC_COM1..PC_COM4, PC_LAG and PC_STATS read through lookup. False with
// *pError set to a message for the user ("PC_COM1=bord: ...") when a value cannot be used.
bool pcConfigFromEnvironment(EnvironmentLookup lookup, MachineConfig* pConfig, std::string* pError);

// The lag budget of the PC a program boots when PC_LAG is unset. A logger shows and records
// its readings at whole seconds, stamped with the host's calendar time when their line is
// handled: a tenth or two of a second of lag costs it nothing it shows, and saves most of the
// halted CPU's wake-ups on a line carrying readings and on an idle one
// (docs/performance.md). It stays well under the second within which a stop signal ends the
// program.
constexpr Nanos kProgramLagBudget = 200 * kMillisecond;
// The longest budget PC_LAG takes.
constexpr Nanos kMaxLagBudget = kSecond;

// One PC_LAG value. False with *pError set to the reason (without the variable's name).
bool parseLagBudget(const std::string& value, Nanos* pBudget, std::string* pError);

// One value for COM<comNumber> (1 to 4). *pPresent says whether a UART stands at the address;
// when it does, *pUart is filled (address, IRQ, chip kind, line end). False with *pError set
// to the reason (without the variable's name) when the value cannot be used.
bool parseComValue(int comNumber, const std::string& value, bool* pPresent, UartSpec* pUart,
                   std::string* pError);

}  // namespace pc

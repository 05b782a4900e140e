// The default PC as the environment describes it: what stands on each serial port's line, and
// the machine's trace.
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
// PC_TRACE=FILE[,only=KIND[,KIND...]][,skip=KIND[,KIND...]] writes the machine's trace
// (trace.h) to FILE, of every kind of event, of the kinds listed after only=, or of all but
// those after skip=. Unset or empty: no trace.
//
// PC_LAG=DURATION is the machine's lag budget (MachineConfig::lagBudget): how far machine time
// may fall behind host time while the CPU is halted, in the board's duration form (200ms, 4ms,
// 0ns), from 0 to 1s. Unset or empty: kProgramLagBudget.
//
// PC_STATS=FILE makes the machine write its counters to FILE at power-off (MachineConfig::
// statsPath), for benchmarks of the program. Unset or empty: none.
//
// The start reads and checks every variable first (readPcEnvironment), opening nothing, and
// only then opens what the values name (openPc), so that a value that cannot be used leaves
// every host device as it was.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "machine/core/machine.h"
#include "machine/lines/sensor_board.h"

namespace pc {

// Gives the value of an environment variable, or null when it is not set (getenv).
using EnvironmentLookup = const char* (*)(const char* name);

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

// What one PC_COMn asks for, checked, nothing opened.
struct ComPlan {
    enum class LineKind : std::uint8_t { kIdle, kBoard, kHost };
    std::string value;     // as given, for messages
    bool present = false;  // a UART stands at the address
    UartSpec uart;         // address, IRQ and chip; the line is made by openPc
    LineKind line = LineKind::kIdle;
    SensorBoardOptions board;  // kBoard
    std::string hostValue;     // kHost: the line end and its options
    std::string hostOptions;
};

// What PC_TRACE asks for: a path (empty: no trace) and the kinds of events kept.
struct TracePlan {
    std::string value;  // as given, for messages
    std::string path;
    unsigned kinds = kAllTraceKinds;
};

// Every variable the machine reads, read and checked.
struct PcPlan {
    std::array<ComPlan, 4> coms;
    TracePlan trace;
    Nanos lagBudget = kProgramLagBudget;
    std::string statsPath;
};

// The default PC opened from a plan: its configuration and its trace (null when off).
struct DefaultPc {
    MachineConfig config;
    std::unique_ptr<Trace> trace;
};

// Reads and checks every variable through lookup, opening nothing. False with *pError set to
// a message for the user naming the variable and its value ("PC_COM1=bord: ...").
bool readPcEnvironment(EnvironmentLookup lookup, PcPlan* pPlan, std::string* pError);

// Opens what the plan names: the trace's file first, then the boards' trace files, then the
// host line ends. All or nothing: false with *pError set as readPcEnvironment sets it, and
// whatever was opened before the failure closed again (host devices restored).
bool openPc(const PcPlan& plan, DefaultPc* pPc, std::string* pError);

// One value for COM<comNumber> (1 to 4) into *pCom, checked, nothing opened. False with *pError
// set to the reason (without the variable's name) when the value cannot be used.
bool parseComValue(int comNumber, const std::string& value, ComPlan* pCom, std::string* pError);

// One value of PC_TRACE into *pTrace; false with *pError set to the reason.
bool parseTraceValue(const std::string& value, TracePlan* pTrace, std::string* pError);

}  // namespace pc

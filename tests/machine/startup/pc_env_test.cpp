// PC_COM1..PC_COM4 and PC_TRACE into the default PC: every value read and checked, then what
// the values name opened.
#include "machine/startup/pc_env.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "machine/lines/sensor_board.h"

namespace {

// Checks how the text of the PC's environment variables becomes a machine configuration, without
// touching the real environment of the process. Tests fill this shared map, lookup hands its
// values to pc::readPcEnvironment, which builds a plan, and pc::openPc then opens what the plan
// names. Tests of single values call pc::parseComValue or pc::parseTraceValue directly and mostly
// leave the map alone. The map outlives each test, so a test that reads through it clears or
// replaces it first; otherwise values from an earlier case would leak in.
std::map<std::string, std::string> gEnvironment;

// Answers in the manner of getenv: null for a name that is not in the map, so unset and
// set-but-empty stay distinct. The pointer leads into the map's own string and holds only until
// that entry is changed or erased.
const char* lookup(const char* name) {
    // Uses find because operator[] would add an empty entry for a missing name and so turn unset
    // into empty.
    auto it = gEnvironment.find(name);
    return it == gEnvironment.end() ? nullptr : it->second.c_str();
}

// Returns a pointer into config.uarts, good only while that vector is unchanged, or null when no
// UART has this base. Callers use the null to tell an absent port from an idle one.
const pc::UartSpec* uartAt(const pc::MachineConfig& config, std::uint16_t base) {
    for (const pc::UartSpec& spec : config.uarts) {
        if (spec.base == base) {
            return &spec;
        }
    }
    return nullptr;
}

// An idle UART has a null line; the cast of a null pointer gives null again, so it counts as no
// board, just as an absent UART does.
bool isBoard(const pc::UartSpec* spec) {
    return spec != nullptr && std::dynamic_pointer_cast<pc::SensorBoard>(spec->line) != nullptr;
}

// The process's open descriptors.
int openDescriptors() {
    // The count also takes in the entries "." and ".." and the descriptor opendir itself holds.
    // That surplus is the same on each call, so only the difference between two counts means
    // anything.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// The default PC from gEnvironment, read and opened.
bool openFromEnvironment(pc::DefaultPc* pPc, std::string* pError) {
    pc::PcPlan plan;
    // The && keeps the two stages in order: if a value is refused while reading, openPc is not
    // called and the error from reading stands.
    return pc::readPcEnvironment(lookup, &plan, pError) && pc::openPc(plan, pPc, pError);
}

TEST(PcEnvironment, UnsetOrEmptyGivesTheDefaultPc) {
    // Null means the variable is left unset, "" that it is set but empty; both must lead to the
    // same PC. The cast gives both list elements the type const char*, without which the loop's
    // list has no single type.
    for (const char* com1 : {static_cast<const char*>(nullptr), ""}) {
        gEnvironment.clear();
        if (com1 != nullptr) {
            gEnvironment["PC_COM1"] = com1;
        }
        pc::DefaultPc pc;
        std::string error;
        ASSERT_TRUE(openFromEnvironment(&pc, &error)) << error;
        EXPECT_EQ(pc.trace, nullptr);
        const pc::MachineConfig& config = pc.config;
        EXPECT_EQ(config.clock, pc::ClockMode::kRealTime);
        // Exactly two, so COM3 and COM4 are absent unless their variables ask for them.
        ASSERT_EQ(config.uarts.size(), 2u);
        const pc::UartSpec* com1Spec = uartAt(config, 0x3F8);
        const pc::UartSpec* com2Spec = uartAt(config, 0x2F8);
        // ASSERT rather than EXPECT, since the pointers are dereferenced below.
        ASSERT_NE(com1Spec, nullptr);
        ASSERT_NE(com2Spec, nullptr);
        EXPECT_EQ(com1Spec->irq, 4);
        EXPECT_EQ(com1Spec->kind, pc::ChipKind::k16550A);
        EXPECT_TRUE(isBoard(com1Spec));
        EXPECT_EQ(com2Spec->irq, 3);
        EXPECT_EQ(com2Spec->kind, pc::ChipKind::k16550A);
        EXPECT_EQ(com2Spec->line, nullptr) << "COM2 idle by default";
    }
}

TEST(PcEnvironment, ValuesChooseWhatStandsOnEachLine) {
    // For a row with present false, kind and board are not looked at.
    struct Case {
        int com;
        const char* value;
        bool present;
        pc::ChipKind kind;
        bool board;
    };
    // Options without a line end keep the port's default end: chip=8250 on COM1 still has the
    // board, while chip=16550 on COM2 stays idle. 16550 and 16550A are separate kinds, and the
    // chip name is taken in either case, as 16550a shows.
    const Case cases[] = {
        {1, "none", false, {}, false},
        {1, "idle", true, pc::ChipKind::k16550A, false},
        {1, "board,period=200ms,sensors=4", true, pc::ChipKind::k16550A, true},
        {1, "board,chip=16450,period=1s", true, pc::ChipKind::k16450, true},
        {1, "chip=8250", true, pc::ChipKind::k8250, true},  // options alone: COM1's board
        {2, "chip=16550", true, pc::ChipKind::k16550, false},
        {2, "board", true, pc::ChipKind::k16550A, true},
        {2, "idle,chip=16550a", true, pc::ChipKind::k16550A, false},
        {3, "idle", true, pc::ChipKind::k16550A, false},
        {3, "chip=16450", true, pc::ChipKind::k16450, false},  // COM3: an idle UART
        {4, "board,sensors=1", true, pc::ChipKind::k16550A, true},
    };
    // Indexed by COM number, with entry 0 only filling the gap. COM3, for example, gives base 3E8h
    // and IRQ 4, the IRQ it shares with COM1; COM2 and COM4 share IRQ 3.
    const std::uint16_t bases[] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const int irqs[] = {0, 4, 3, 4, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("COM") + std::to_string(c.com) + "=" + c.value);
        pc::ComPlan com;
        std::string error;
        ASSERT_TRUE(pc::parseComValue(c.com, c.value, &com, &error)) << error;
        ASSERT_EQ(com.present, c.present);
        if (!com.present) {
            continue;
        }
        EXPECT_EQ(com.uart.base, bases[c.com]);
        EXPECT_EQ(com.uart.irq, irqs[c.com]);
        EXPECT_EQ(com.uart.kind, c.kind);
        // Compares only board against not board; an idle row passes with any other line kind.
        EXPECT_EQ(com.line == pc::ComPlan::LineKind::kBoard, c.board);
    }
}

TEST(PcEnvironment, ABadValueIsRefusedWithTheVariableAndTheReason) {
    // The message is compared in full, so a change to the wording or to a list of choices has to
    // be made here too.
    struct Case {
        const char* variable;
        const char* value;
        const char* message;
    };
    // In PC_TRACE, words after only= or skip= continue that list across commas. So bogus in
    // "only=uart,bogus" is judged as a kind of event, while timer in "t,timer", with no list
    // begun, is judged as an option.
    const Case cases[] = {
        {"PC_COM1", "bord",
         "PC_COM1=bord: unknown line end 'bord' (board, idle, none, a device path, pty, "
         "tcp:HOST:PORT or listen:PORT)"},
        {"PC_COM2", "none,chip=16450", "PC_COM2=none,chip=16450: 'none' takes no options"},
        {"PC_COM1", "board,chip=16551",
         "PC_COM1=board,chip=16551: unknown chip '16551' (8250, 16450, 16550 or 16550A)"},
        {"PC_COM1", "board,period=fast",
         "PC_COM1=board,period=fast: bad period 'fast' (a duration from 1ns to 86400s, such as "
         "200ms or 2s)"},
        {"PC_COM3", "idle,period=1s",
         "PC_COM3=idle,period=1s: unknown option 'period=1s' for an idle line (only chip=)"},
        {"PC_COM4", "board,sensors=9", "PC_COM4=board,sensors=9: bad sensors '9' (1 to 4)"},
        {"PC_COM1", "board,rate=0",
         "PC_COM1=board,rate=0: bad rate '0' (bit/s that divide 115200, such as 1200, 2400, 9600 "
         "or 115200)"},
        {"PC_COM1", "board,rate=abc",
         "PC_COM1=board,rate=abc: bad rate 'abc' (bit/s that divide 115200, such as 1200, 2400, "
         "9600 or 115200)"},
        {"PC_COM1", "board,rate=7000",
         "PC_COM1=board,rate=7000: bad rate '7000' (bit/s that divide 115200, such as 1200, "
         "2400, 9600 or 115200)"},
        {"PC_COM2", "board,format=9Z9",
         "PC_COM2=board,format=9Z9: bad format '9Z9' (data bits 5 to 8, parity N, O, E, M or S, "
         "stop bits 1 or 2, 1.5 with 5 data bits, such as 8N2 or 7E1)"},
        {"PC_TRACE", "t,only=uart,bogus",
         "PC_TRACE=t,only=uart,bogus: unknown kind of event 'bogus' (uart, line, modem, irq, pic, "
         "timer, host)"},
        {"PC_TRACE", "t,skip=",
         "PC_TRACE=t,skip=: unknown kind of event '' (uart, line, modem, "
         "irq, pic, timer, host)"},
        {"PC_TRACE", "t,timer",
         "PC_TRACE=t,timer: unknown option 'timer' (only=KIND,... or "
         "skip=KIND,...)"},
        {"PC_TRACE", "t,only=uart,skip=uart",
         "PC_TRACE=t,only=uart,skip=uart: leaves every kind "
         "of event out"},
        {"PC_TRACE", ",only=uart", "PC_TRACE=,only=uart: needs a file name first (PC_TRACE=FILE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // With a single variable set, the error can come only from that one.
        gEnvironment.clear();
        gEnvironment[c.variable] = c.value;
        pc::PcPlan plan;
        std::string error;
        // Only the reading stage runs, so these values must be refused before anything is opened.
        EXPECT_FALSE(pc::readPcEnvironment(lookup, &plan, &error));
        EXPECT_EQ(error, c.message);
    }
}

// Every number and duration is checked against its range before any arithmetic on it, however
// many digits it has.
TEST(PcEnvironment, NumbersAndDurationsOutOfRangeAreRefused) {
    struct Case {
        const char* value;
        const char* reason;  // null: accepted
    };
    // The common end of the period messages. It begins with the closing quote, which is why the
    // period reasons in the table leave theirs out.
    const std::string period = "' (a duration from 1ns to 86400s, such as 200ms or 2s)";
    // The limits are tried from both sides: 86400s equals 86400000ms and is accepted, one
    // millisecond more is refused. 9300000000s would be 9.3e18 ns, beyond the 9.22e18 a signed
    // 64-bit integer holds, so a check made after multiplying could be fooled by the overflow.
    // "+3" and " 3" are forms that strtol would take but the parser must not.
    const Case cases[] = {
        {"board,period=1ns", nullptr},
        {"board,period=86400s", nullptr},
        {"board,period=86400000ms", nullptr},
        {"board,period=86401s", "bad period '86401s"},
        {"board,period=86400001ms", "bad period '86400001ms"},
        {"board,period=9300000000s", "bad period '9300000000s"},
        {"board,period=99999999999999999999999999ns", "bad period '99999999999999999999999999ns"},
        {"board,period=0s", "bad period '0s"},
        {"board,period=-1s", "bad period '-1s"},
        {"board,sensors=+3", "bad sensors '+3' (1 to 4)"},
        {"board,sensors= 3", "bad sensors ' 3' (1 to 4)"},
        {"board,sensors=99999999999999999999", "bad sensors '99999999999999999999' (1 to 4)"},
        {"listen:65536", "expected listen:PORT with a port from 0 (any) to 65535"},
        {"listen:99999999999999999999", "expected listen:PORT with a port from 0 (any) to 65535"},
        {"tcp::0", "expected tcp:HOST:PORT with a port from 1 to 65535"},
        {"tcp:127.0.0.1:123456", "expected tcp:HOST:PORT with a port from 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        pc::ComPlan com;
        std::string error;
        const bool ok = pc::parseComValue(1, c.value, &com, &error);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
            continue;
        }
        EXPECT_FALSE(ok);
        // rfind with position 0 can match only at the start, so this asks whether the reason
        // begins with "bad period". "bad period '0s" then becomes "bad period '0s' (a duration
        // from 1ns to 86400s, such as 200ms or 2s)"; other reasons are already whole.
        const std::string expected = std::string(c.reason).rfind("bad period", 0) == 0
                                         ? std::string(c.reason) + period
                                         : std::string(c.reason);
        // parseComValue gives the bare reason; the "PC_COM1=value: " in front appears only when
        // the value goes through readPcEnvironment.
        EXPECT_EQ(error, expected);
    }
}

// The board's rate and format, and the trace's kinds, as their values give them.
TEST(PcEnvironment, TheBoardsRateAndFormatAndTheTracesKinds) {
    struct Board {
        const char* value;
        pc::LineFormat format;
    };
    // The first field is the divisor, 115200 / rate: 9600 gives 12, 50 gives 2304, and the default
    // 48 means 2400 bit/s. The third is the long-stop flag, set for 2 stop bits and equally for
    // 1.5 with 5 data bits. Rate and format may come in either order, and the parity letter in
    // either case.
    const Board boards[] = {
        {"board", {48, 8, true, pc::Parity::kNone, false}},
        {"board,rate=9600", {12, 8, true, pc::Parity::kNone, false}},
        {"board,rate=115200,format=7E1", {1, 7, false, pc::Parity::kEven, false}},
        {"board,format=5o1.5,rate=50", {2304, 5, true, pc::Parity::kOdd, false}},
        {"board,format=8S1", {48, 8, false, pc::Parity::kSpace, false}},
    };
    for (const Board& b : boards) {
        SCOPED_TRACE(b.value);
        pc::ComPlan com;
        std::string error;
        ASSERT_TRUE(pc::parseComValue(1, b.value, &com, &error)) << error;
        EXPECT_EQ(com.board.format, b.format);
    }
    // 1.5 stop bits go only with 5 data bits, and 5 data bits do not take 2. The others lack the
    // stop bits, name an unknown parity, give no rate, or ask for more than 115200, for which no
    // whole divisor exists.
    for (const char* refused : {"board,format=8N1.5", "board,format=5N2", "board,format=8N",
                                "board,format=8X1", "board,rate=", "board,rate=230400"}) {
        pc::ComPlan com;
        std::string error;
        EXPECT_FALSE(pc::parseComValue(1, refused, &com, &error)) << refused;
    }
    using pc::TraceKind;
    struct Kinds {
        const char* value;
        unsigned kinds;
    };
    // Without options every kind is kept. skip= takes kinds away from what only= chose, so irq,
    // pic and timer less timer leaves irq and pic.
    const Kinds traces[] = {
        {"pc.trace", pc::kAllTraceKinds},
        {"pc.trace,skip=timer", pc::kAllTraceKinds & ~pc::traceKindBit(TraceKind::kTimer)},
        {"pc.trace,only=uart,pic",
         pc::traceKindBit(TraceKind::kUart) | pc::traceKindBit(TraceKind::kPic)},
        {"pc.trace,only=irq,pic,timer,skip=timer",
         pc::traceKindBit(TraceKind::kIrq) | pc::traceKindBit(TraceKind::kPic)},
    };
    for (const Kinds& t : traces) {
        SCOPED_TRACE(t.value);
        pc::TracePlan trace;
        std::string error;
        ASSERT_TRUE(pc::parseTraceValue(t.value, &trace, &error)) << error;
        // The path ends at the first comma; the options must not become part of the file name.
        EXPECT_EQ(trace.path, "pc.trace");
        EXPECT_EQ(trace.kinds, t.kinds);
    }
}

// PC_LAG: unset or empty gives the program's budget; a duration from 0 to 1s in the board's
// form is taken; anything else stops the start, naming the variable.
TEST(PcEnvironment, TheLagBudgetTakesADurationUpToOneSecond) {
    struct Case {
        const char* value;  // null: unset
        pc::Nanos budget;   // -1: refused
    };
    // Both ends of the range are included: 0ns is a valid budget, though a board period of 0 is
    // not, and 1s passes while 1001ms fails. The unit is required, in lower case and directly
    // after the digits.
    const Case cases[] = {
        {nullptr, pc::kProgramLagBudget},
        {"", pc::kProgramLagBudget},
        {"0ns", 0},
        {"4ms", 4 * pc::kMillisecond},
        {"250us", 250 * pc::kMicrosecond},
        {"1s", pc::kSecond},
        {"1000000000ns", pc::kSecond},
        {"1001ms", -1},
        {"2s", -1},
        {"99999999999999999999s", -1},
        {"4", -1},
        {"ms", -1},
        {"-4ms", -1},
        {"4 ms", -1},
        {"4MS", -1},
        {"fast", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        gEnvironment.clear();
        if (c.value != nullptr) {
            gEnvironment["PC_LAG"] = c.value;
        }
        pc::DefaultPc pc;
        std::string error;
        const bool ok = openFromEnvironment(&pc, &error);
        // A row marked as refused must have a non-null value, because the expected message is
        // built from it and a std::string cannot be made from null.
        if (c.budget < 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, std::string("PC_LAG=") + c.value + ": bad lag budget '" + c.value +
                                 "' (a duration from 0ns to 1s, such as 4ms or 200ms)");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(pc.config.lagBudget, c.budget);
    }
}

// A file that cannot be written stops the start, naming the variable; reading the values
// opened nothing, and what was opened before the failure is closed again.
TEST(PcEnvironment, AFileThatCannotBeOpenedIsRefusedAndNothingStaysOpen) {
    // The process id keeps test processes running at the same time from using the same name.
    const std::string fifo = ::testing::TempDir() + "pc_env_fifo" + std::to_string(getpid());
    // Nothing opens this FIFO for reading. An ordinary blocking open for writing would wait for a
    // reader and hang the test, so the start has to refuse it instead.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::map<std::string, std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {{{"PC_COM1", "board,trace=/nonexistent/dir/t"}},
         "PC_COM1=board,trace=/nonexistent/dir/t: cannot write the trace file "
         "'/nonexistent/dir/t': "
         "No such file or directory"},
        {{{"PC_TRACE", "/nonexistent/dir/t,skip=timer"}},
         "PC_TRACE=/nonexistent/dir/t,skip=timer: No such file or directory"},
        {{{"PC_TRACE", fifo}},
         "PC_TRACE=" + fifo +
             ": a FIFO without a reader (start its reader "
             "first)"},
        {{{"PC_COM2", "board,trace=" + fifo}},
         "PC_COM2=board,trace=" + fifo + ": cannot write the trace file '" + fifo +
             "': a FIFO without a reader (start its reader first)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Replaces the whole map, so nothing from the previous case remains.
        gEnvironment = c.env;
        gEnvironment["PC_COM4"] = "pty";  // a host line, opened only after the files
        pc::PcPlan plan;
        std::string error;
        // Reading must succeed even though the file cannot be opened: the plan only holds the
        // path, and the failure belongs to openPc.
        ASSERT_TRUE(pc::readPcEnvironment(lookup, &plan, &error)) << error;
        // Taken after reading and just before openPc, so the comparison below covers what openPc
        // alone opened.
        const int before = openDescriptors();
        ::testing::internal::CaptureStderr();
        pc::DefaultPc pc;
        EXPECT_FALSE(pc::openPc(plan, &pc, &error));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the pty was never made";
        EXPECT_EQ(error, c.message);
        // pc is still alive here, so the count also shows that the failed call left no open file
        // in it.
        EXPECT_EQ(openDescriptors(), before);
    }
    std::remove(fifo.c_str());
}

TEST(PcEnvironment, HostValuesGoToTheHostLineEnds) {
    // Whatever the host line ends make of these, the value is theirs to judge: it is never
    // called unknown here.
    for (const char* value : {"pty", "/dev/ttyUSB0", "tcp:127.0.0.1:1", "listen:0"}) {
        SCOPED_TRACE(value);
        pc::ComPlan com;
        std::string error;
        // Parsing settles only that the value names a host line; no device or connection is needed
        // for it to succeed.
        ASSERT_TRUE(pc::parseComValue(2, value, &com, &error)) << error;
        EXPECT_TRUE(com.present);
        EXPECT_EQ(com.line, pc::ComPlan::LineKind::kHost);
        gEnvironment = {{"PC_COM2", value}};
        pc::DefaultPc pc;
        ::testing::internal::CaptureStderr();
        if (openFromEnvironment(&pc, &error)) {
            // Once opened, the port must have a line attached, since a null line would mean an
            // idle UART.
            EXPECT_NE(uartAt(pc.config, 0x2F8)->line, nullptr);
        } else {
            // On failure there must be a reason, and it must not be the one for an unrecognised
            // line end.
            EXPECT_EQ(error.find("unknown line end"), std::string::npos) << error;
            EXPECT_FALSE(error.empty());
        }
        ::testing::internal::GetCapturedStderr();
    }
}

}  // namespace

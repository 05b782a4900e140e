// PC_COM1..PC_COM4 into the default PC's configuration.
#include "machine/startup/pc_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "machine/lines/sensor_board.h"

namespace {

// Takes the place of the process environment, so the real variables of the machine that runs the
// tests have no part in the result. The tests share it, and each one that passes lookup() clears
// it first; without that, a value set by an earlier case would still be there.
std::map<std::string, std::string> gEnvironment;

// Same contract as getenv: null for an unset variable, a pointer to an empty string for one set to
// nothing. The pointer goes into the map's own string, so it holds only until that entry is
// changed or cleared.
const char* lookup(const char* name) {
    auto it = gEnvironment.find(name);
    return it == gEnvironment.end() ? nullptr : it->second.c_str();
}

// Searches by I/O base, so the tests do not depend on the order of the UARTs in the configuration.
// The result points into config.uarts and is valid only while that vector stays as it is; null
// means no UART has that base.
const pc::UartSpec* uartAt(const pc::MachineConfig& config, std::uint16_t base) {
    for (const pc::UartSpec& spec : config.uarts) {
        if (spec.base == base) {
            return &spec;
        }
    }
    return nullptr;
}

// Asks for the type of the line end. The cast of an empty line pointer gives null as well, so an
// idle UART answers false just as a missing one does.
bool isBoard(const pc::UartSpec* spec) {
    return spec != nullptr && std::dynamic_pointer_cast<pc::SensorBoard>(spec->line) != nullptr;
}

TEST(PcEnvironment, UnsetOrEmptyGivesTheDefaultPc) {
    // Null stands for a variable that is not set and "" for one that is set but empty; both must
    // give the same PC. The cast gives the two list elements one type, which the braced list
    // needs.
    for (const char* com1 : {static_cast<const char*>(nullptr), ""}) {
        gEnvironment.clear();
        if (com1 != nullptr) {
            gEnvironment["PC_COM1"] = com1;
        }
        pc::MachineConfig config;
        std::string error;
        ASSERT_TRUE(pc::pcConfigFromEnvironment(lookup, &config, &error)) << error;
        EXPECT_EQ(config.clock, pc::ClockMode::kRealTime);
        // Two UARTs and no more: COM3 and COM4 are absent until their variables ask for them.
        ASSERT_EQ(config.uarts.size(), 2u);
        const pc::UartSpec* com1Spec = uartAt(config, 0x3F8);
        const pc::UartSpec* com2Spec = uartAt(config, 0x2F8);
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
    // kind and board count only where present is true; the loop leaves a row before comparing them
    // otherwise.
    struct Case {
        int com;
        const char* value;
        bool present;
        pc::ChipKind kind;
        bool board;
    };
    // Options without a line end keep the port's own default: "chip=8250" on COM1 still has the
    // board, while "chip=16550" on COM2 stays idle. 16550 and 16550A are two different kinds, and
    // the lower-case 16550a is taken as the latter.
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
    // Indexed by the COM number itself, so entry 0 is only filler. COM1 and COM3 share IRQ 4, COM2
    // and COM4 share IRQ 3: for com = 3 the loop expects base 0x3E8 and IRQ 4.
    const std::uint16_t bases[] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};
    const int irqs[] = {0, 4, 3, 4, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("COM") + std::to_string(c.com) + "=" + c.value);
        // Starts as true so that the "none" row can pass only if the parser clears it.
        bool present = true;
        pc::UartSpec spec;
        std::string error;
        // "none" is a success too: the call returns true and reports the missing UART through
        // present, not through error.
        ASSERT_TRUE(pc::parseComValue(c.com, c.value, &present, &spec, &error)) << error;
        ASSERT_EQ(present, c.present);
        if (!present) {
            continue;
        }
        EXPECT_EQ(spec.base, bases[c.com]);
        EXPECT_EQ(spec.irq, irqs[c.com]);
        EXPECT_EQ(spec.kind, c.kind);
        EXPECT_EQ(isBoard(&spec), c.board);
    }
}

TEST(PcEnvironment, ABadValueIsRefusedWithTheVariableAndTheReason) {
    struct Case {
        const char* variable;
        const char* value;
        const char* message;
    };
    // The whole message is compared. It starts with the variable and its full value, then quotes
    // only the part at fault: for "board,chip=16551" that is '16551'. The prefix comes from
    // pcConfigFromEnvironment(); parseComValue(), called directly in the next test, gives the
    // reason alone.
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        gEnvironment.clear();
        gEnvironment[c.variable] = c.value;
        pc::MachineConfig config;
        std::string error;
        EXPECT_FALSE(pc::pcConfigFromEnvironment(lookup, &config, &error));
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
    // "bad period" reasons in the table stop right after the value.
    const std::string period = "' (a duration from 1ns to 86400s, such as 200ms or 2s)";
    // The limits are tried from both sides: 86400s and 86400000ms pass, 86401s and 86400001ms do
    // not. 9300000000s would be 9.3e18 ns, above the 9.22e18 that a signed 64-bit count can hold,
    // so it must be refused before it is multiplied. "+3" and " 3" would pass strtol but are
    // refused here. Port 0 is good for listen: and not for tcp:.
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
        bool present = false;
        pc::UartSpec spec;
        std::string error;
        const bool ok = pc::parseComValue(1, c.value, &present, &spec, &error);
        if (c.reason == nullptr) {
            EXPECT_TRUE(ok) << error;
            continue;
        }
        EXPECT_FALSE(ok);
        // rfind with position 0 matches only at the start of the string, so this asks whether the
        // reason begins with "bad period". '0s' then becomes "bad period '0s' (a duration from 1ns
        // to 86400s, such as 200ms or 2s)"; the other reasons are complete already.
        const std::string expected = std::string(c.reason).rfind("bad period", 0) == 0
                                         ? std::string(c.reason) + period
                                         : std::string(c.reason);
        EXPECT_EQ(error, expected);
    }
}

// PC_LAG: unset or empty gives the program's budget; a duration from 0 to 1s in the board's
// form is taken; anything else stops the start, naming the variable.
TEST(PcEnvironment, TheLagBudgetTakesADurationUpToOneSecond) {
    // The mark for a refused value is -1 because 0 is a budget in its own right, unlike the
    // board's period, which must be at least 1ns.
    struct Case {
        const char* value;  // null: unset
        pc::Nanos budget;   // -1: refused
    };
    // 1s and 1000000000ns are the same upper limit in two units, and 1001ms is just past it. A
    // number needs its unit and a unit its number, with no sign, no space and the unit in lower
    // case.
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
        pc::MachineConfig config;
        std::string error;
        const bool ok = pc::pcConfigFromEnvironment(lookup, &config, &error);
        if (c.budget < 0) {
            EXPECT_FALSE(ok);
            // Each row marked -1 has a value, so c.value is not null where it is joined into the
            // message.
            EXPECT_EQ(error, std::string("PC_LAG=") + c.value + ": bad lag budget '" + c.value +
                                 "' (a duration from 0ns to 1s, such as 4ms or 200ms)");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(config.lagBudget, c.budget);
    }
}

// A trace file that cannot be written stops the start, naming it.
TEST(PcEnvironment, ATraceFileThatCannotBeOpenedIsRefused) {
    bool present = false;
    pc::UartSpec spec;
    std::string error;
    // The missing directory makes the open fail for every user, root included, which a file
    // without write permission would not. The error comes back from the parsing itself, so the
    // trace file is opened at that point and not when the machine starts.
    EXPECT_FALSE(pc::parseComValue(1, "board,trace=/nonexistent/dir/t", &present, &spec, &error));
    EXPECT_EQ(error, "cannot write the trace file '/nonexistent/dir/t': No such file or directory");
}

// COM2 is idle by default and has no line object, so a line that is not null shows that the value
// took effect.
TEST(PcEnvironment, HostValuesGoToTheHostLineEnds) {
    // Whatever the host line ends make of these, the value is theirs to judge: it is never
    // called unknown here.
    for (const char* value : {"pty", "/dev/ttyUSB0", "tcp:127.0.0.1:1", "listen:0"}) {
        SCOPED_TRACE(value);
        bool present = false;
        pc::UartSpec spec;
        std::string error;
        // Both outcomes are right, since they depend on the host: /dev/ttyUSB0 may not exist and
        // nothing may listen on the TCP port. A success must come with a line end, a failure with
        // a reason.
        if (pc::parseComValue(2, value, &present, &spec, &error)) {
            EXPECT_TRUE(present);
            EXPECT_NE(spec.line, nullptr);
        } else {
            EXPECT_EQ(error.find("unknown line end"), std::string::npos) << error;
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace

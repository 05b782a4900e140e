// The crv binary's start: arguments and options taken and refused, a port without a UART, a
// bad PC_COMn or PC_TRACE value, --help and --version whatever the environment says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/crv_child.h"

namespace {

using support::banner;
using support::CrvChild;
using support::TempDir;

// Looked for in two places: straight after the error line on standard error when arguments are
// refused, and at the start of a later line of the --help output.
const std::string kUsageStart = "Usage: crv [OPTION]... [PORT [INTERVAL [PATTERN]]]\n";
// Ends in a bare carriage return, so in the captured bytes the next message follows it directly
// with no newline between.
const std::string kAwaiting = "Awaiting data from microcontroller ...\r";

// A text shorter than the start compares unequal and does not throw, and an empty start matches
// any text. The refusal table relies on the latter where standard error is expected to be empty.
bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// Runs each bad command line or environment to its end and compares exit status, standard output
// and standard error. Because standard output is matched in full, the expected text also pins how
// far the start got: nothing for a refused option, the banner for a refused port, and the banner
// plus selection lines for a refused interval or pattern.
TEST(CrvStart, RefusalsAndFailuresEndWithStatus1BeforeAnyWaiting) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out;       // all of standard output
        // Only a prefix where the usage follows. Where it does not, this is the whole of standard
        // error.
        std::string errStart;  // the start of standard error
        bool usage;            // the usage follows the message on standard error
    };
    // An accepted port is announced before the interval is checked, so cases that fail on a later
    // argument still expect this line.
    const std::string port1 = "Selected input serial port 1\n";
    // The two -30 cases show what "--" changes. After it, -30 reaches the interval check and is
    // quoted whole. Without it, -30 is read as short options and the message names just the first,
    // '-3'.
    const std::vector<Case> cases = {
        // With COM1 absent the BIOS moves COM2 into the first slot, so both are taken away.
        {"no UART",
         {},
         {{"PC_COM1", "none"}, {"PC_COM2", "none"}},
         banner() + "crv: COMPortOpen: No UART chip detected for that serial port\n",
         "",
         false},
        {"port 0", {"0"}, {}, banner(), "crv: serial port '0' is not 1 to 4\n", true},
        {"port 5", {"5"}, {}, banner(), "crv: serial port '5' is not 1 to 4\n", true},
        {"port 257 (port 0 in 8 bits)",
         {"257"},
         {},
         banner(),
         "crv: serial port '257' is not 1 to 4\n",
         true},
        {"port abc", {"abc"}, {}, banner(), "crv: serial port 'abc' is not 1 to 4\n", true},
        {"interval 0",
         {"1", "0"},
         {},
         banner() + port1,
         "crv: recording interval '0' is not a number of seconds from 1 to 2147483647\n",
         true},
        {"interval -30, after the end of the options",
         {"--", "1", "-30"},
         {},
         banner() + port1,
         "crv: recording interval '-30' is not a number of seconds from 1 to 2147483647\n",
         true},
        {"pattern with a string conversion",
         {"1", "30", "%s.log"},
         {},
         banner() + port1 + "Selected sample recording rate 30 seconds\n",
         "crv: File name pattern \"%s.log\" refused: ",
         true},
        {"pattern too long, quoted in full",
         {"1", "30", std::string(300, 'x') + "%d%d"},
         {},
         banner() + port1 + "Selected sample recording rate 30 seconds\n",
         "crv: File name pattern \"" + std::string(300, 'x') + "%d%d\" refused: ",
         true},
        // Options are refused before the banner, wherever they stand.
        {"unknown long option", {"--bogus"}, {}, "", "crv: unknown option '--bogus'\n", true},
        {"unknown option after the arguments",
         {"1", "30", "--bogus=3"},
         {},
         "",
         "crv: unknown option '--bogus'\n",
         true},
        {"unknown short option", {"-x"}, {}, "", "crv: unknown option '-x'\n", true},
        {"a negative number is an option",
         {"1", "-30"},
         {},
         "",
         "crv: unknown option '-3'\n",
         true},
        {"help with a value",
         {"--help=all"},
         {},
         "",
         "crv: option '--help' takes no value\n",
         true},
        {"metrics without an address",
         {"1", "--metrics"},
         {},
         "",
         "crv: option '--metrics' needs a value\n",
         true},
        // The machine's variables are read once the arguments are checked, before anything
        // is opened.
        {"bad PC_COM1",
         {},
         {{"PC_COM1", "bord"}},
         banner(),
         "crv: PC_COM1=bord: unknown line end 'bord' (board, idle, none, a device path, pty, "
         "tcp:HOST:PORT or listen:PORT)\n",
         false},
        {"bad board option",
         {},
         {{"PC_COM1", "board,sensors=5"}},
         banner(),
         "crv: PC_COM1=board,sensors=5: bad sensors '5' (1 to 4)\n",
         false},
        {"bad board rate, after a good PC_COM1",
         {"2"},
         {{"PC_COM1", "idle"}, {"PC_COM2", "board,rate=abc"}},
         banner() + "Selected input serial port 2\n",
         "crv: PC_COM2=board,rate=abc: bad rate 'abc' (bit/s that divide 115200, such as 1200, "
         "2400, 9600 or 115200)\n",
         false},
        {"bad board format",
         {},
         {{"PC_COM1", "board,format=9Z9"}},
         banner(),
         "crv: PC_COM1=board,format=9Z9: bad format '9Z9' (data bits 5 to 8, parity N, O, E, M "
         "or S, stop bits 1 or 2, 1.5 with 5 data bits, such as 8N2 or 7E1)\n",
         false},
        {"a trace kind that names nothing",
         {},
         {{"PC_TRACE", "pc.trace,skip=timers"}},
         banner(),
         "crv: PC_TRACE=pc.trace,skip=timers: unknown kind of event 'timers' (uart, line, modem, "
         "irq, pic, timer, host)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so the check at the end of the loop body cannot be upset
        // by an earlier case.
        TempDir dir;
        const support::CrvResult result = support::runCrv(c.args, c.env, dir.path());
        // The exit status below has a meaning only after a normal exit, so a child killed by a
        // signal stops the test here.
        ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(startsWith(result.err, c.errStart)) << result.err;
        if (c.usage) {
            // The message takes the first line and the usage must begin right after it. With no
            // newline at all, npos + 1 wraps to 0, the whole text is compared, and the check fails
            // without throwing.
            const std::size_t line = result.err.find('\n');
            EXPECT_TRUE(startsWith(result.err.substr(line + 1), kUsageStart)) << result.err;
        } else {
            // Equality rather than a prefix, so a usage text printed after a bad variable would
            // fail the case.
            EXPECT_EQ(result.err, c.errStart);
        }
        EXPECT_TRUE(dir.filesEndingWith("").empty()) << "nothing written";
    }
}

// --help and --version, anywhere on the line, answer on standard output with status 0 and
// touch nothing the environment names: no pty is made, no trace file created.
TEST(CrvStart, HelpAndVersionAnswerWhateverTheEnvironmentSays) {
    // One directory serves all the runs here; it is checked once after the loop.
    TempDir dir;
    // Each entry would leave a mark if it were acted on: the first is no known line end and would
    // be refused, the others would make a pty or a trace file.
    const std::map<std::string, std::string> env = {
        {"PC_COM1", "bogus"},
        {"PC_COM2", "pty"},
        {"PC_COM3", "board,trace=" + dir.file("board.trace")},
        {"PC_TRACE", dir.file("pc.trace")},
    };
    const std::string version = "crv 1.1 (COM library 1.0)\n";
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    // Covers an abbreviated long option, options after ordinary arguments, and -Vh, where the
    // first letter decides and the version is printed.
    const Case cases[] = {
        {{"--help"}, true},     {{"-h"}, true},  {{"1", "30", "--help"}, true}, {{"--he"}, true},
        {{"--version"}, false}, {{"-V"}, false}, {{"2", "-V"}, false},          {{"-Vh"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const support::CrvResult result = support::runCrv(c.args, env, dir.path());
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 0);
        EXPECT_EQ(result.err, "");
        if (!c.help) {
            EXPECT_EQ(result.out, version);
            continue;
        }
        EXPECT_EQ(result.out.find("Corvane, 1.1"), std::string::npos) << "no banner";
        // The leading newline demands that the usage start a line of its own with something
        // printed before it.
        EXPECT_NE(result.out.find("\n" + kUsageStart), std::string::npos) << result.out;
        // Enough to put a real device on a line, and every variable the machine reads.
        for (const char* text :
             {"PC_COM1 to PC_COM4", "board ", "idle ", "none ", "/dev/ttyUSB0",
              "/dev/serial/by-id/", "pty ", "tcp:HOST:PORT", "chip=8250|16450|16550|16550A",
              "rate=BITS", "format=8N2", "PC_TRACE=FILE[,only=KIND,...][,skip=KIND,...]",
              "timer (IRQ 0)", "TZ ", "PC_COM1=/dev/serial/by-id/usb-...-if00-port0 crv 1 60"}) {
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(dir.filesEndingWith("").empty()) << "no trace file made";
}

// The pattern must take two ints, the year and then the day of the year in UTC counted from 0. For
// 1 February 2024, tm_year 124 and tm_yday 31 turn "%4.4d%3.3d.log" into "2024031.log".
std::string todaysName(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char name[64];
    std::snprintf(name, sizeof name, pattern, utc.tm_year + 1900, utc.tm_yday);
    return name;
}

// The search resumes one character after each match, so overlapping matches would count too; the
// row and record endings sought here cannot overlap.
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Lets crv log from a simulated board, interrupts it, then checks the selection lines against the
// output and the interval and pattern against the log file left behind.
TEST(CrvStart, ArgumentsChooseThePortTheIntervalAndThePattern) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // the fast board goes on boardCom
        const char* boardCom;
        std::string selections;  // the selection lines printed
        const char* pattern;     // the log file's name
        // An upper bound that tells the intervals apart from logging every row: fifteen rows
        // written as fifteen records would exceed both 2 and 4.
        int maxRecords;          // in the first 1.5 s of rows
    };
    const std::vector<Case> cases = {
        {"no arguments: port 1, 30 s, default pattern", {}, {}, "PC_COM1", "", "%4.4d%3.3d.log", 2},
        {"port 2",
         {"2"},
         {{"PC_COM1", "idle"}},
         "PC_COM2",
         "Selected input serial port 2\n",
         "%4.4d%3.3d.log",
         2},
        {"all three, after the end of the options",
         {"--", "1", "1", "-t%04d-%03d.csv"},
         {},
         "PC_COM1",
         "Selected input serial port 1\nSelected sample recording rate 1 seconds\n"
         "Selected recording file name -t%04d-%03d.csv\n",
         "-t%04d-%03d.csv",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Copied because the table is const and the board's entry is still to be added.
        std::map<std::string, std::string> env = c.env;
        // At 100 ms a reading, the fifteen rows awaited below take about 1.5 s.
        env[c.boardCom] = "board,period=100ms";
        CrvChild child(c.args, env, dir.path());
        // Fifteen rows: a second and a half of readings.
        ASSERT_TRUE(
            child.waitFor([](const std::string& out) { return countOf(out, "|\r") >= 15; }, 20000))
            << child.out() << child.err();
        child.typeCtrlC();
        const int status = child.finish(20000);
        // The program must die of the signal itself, not exit with a status of its own.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

        // A prefix check, since the rows follow. It fixes the order: banner, selections, waiting
        // message, then the board's version.
        EXPECT_TRUE(startsWith(child.out(), banner() + c.selections + kAwaiting +
                                                "Microcontroller reports version 2.1\n"))
            << child.out();
        const std::string name = todaysName(c.pattern);
        const std::string log = support::readFile(dir.file(name));
        // Each record ends in CR LF, so counting those pairs counts records. At least one also
        // proves that the log was written under the expected name.
        EXPECT_GE(countOf(log, "\r\n"), 1) << name;
        EXPECT_LE(countOf(log, "\r\n"), c.maxRecords) << log;
    }
}

}  // namespace

// The crv binary's start: arguments taken and refused, a port without a UART, a bad PC_COMn
// value, --help and --version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/crv_child.h"

namespace {

using e2e::banner;
using e2e::CrvChild;
using e2e::TempDir;

// Each test starts crv as a child process in a temporary directory and judges it from outside, by
// its wait status, its two output streams and the files it leaves. Runs that end by themselves go
// through runCrv, which returns the finished result. Runs that would go on logging use CrvChild
// instead: wait for enough rows, type Ctrl-C, collect the status, and only then read the log. The
// case tables hold the expected text, and the cases share nothing but constants, so a case can be
// added without touching the others.
const std::string kUsageStart = "Usage: crv [--metrics=[HOST:]PORT] [PORT [INTERVAL [PATTERN]]]\n";
// Ends in a bare carriage return, so the next text overwrites it on a terminal; in the captured
// output both remain, one after the other.
const std::string kAwaiting = "Awaiting data from microcontroller ...\r";

// A text shorter than the start compares unequal instead of throwing, so output that was cut off
// fails the expectation cleanly.
bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

TEST(CrvStart, RefusalsAndFailuresEndWithStatus1BeforeAnyWaiting) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out;       // all of standard output
        std::string errStart;  // the start of standard error
        bool usage;            // the usage follows the message on standard error
    };
    const std::string port1 = "Selected input serial port 1\n";
    // The expected output also shows how far the arguments were taken: a bad port leaves just the
    // banner, while a bad interval comes after the line confirming port 1. 257 is there because it
    // becomes 1 when cut to 8 bits, and a range check made after that would accept it.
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
        {"interval -30",
         {"1", "-30"},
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
        {"bad PC_COM1",
         {},
         {{"PC_COM1", "bord"}},
         "",  // refused by the start-up code, before the program's main
         "crv: PC_COM1=bord: unknown line end 'bord' (board, idle, none, a device path, pty, "
         "tcp:HOST:PORT or listen:PORT)\n",
         false},
        {"bad board option",
         {},
         {{"PC_COM1", "board,sensors=5"}},
         "",
         "crv: PC_COM1=board,sensors=5: bad sensors '5' (1 to 4)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const e2e::CrvResult result = e2e::runCrv(c.args, c.env, dir.path());
        // WEXITSTATUS means something only after a normal exit, so a child killed by a signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(startsWith(result.err, c.errStart)) << result.err;
        if (c.usage) {
            // The usage must begin right after the first line end. With no line end at all, npos +
            // 1 wraps to 0 and the whole text is compared, which fails without an exception.
            const std::size_t line = result.err.find('\n');
            EXPECT_TRUE(startsWith(result.err.substr(line + 1), kUsageStart)) << result.err;
        } else {
            // Without usage the message must be the whole of standard error, so anything printed
            // after it fails too.
            EXPECT_EQ(result.err, c.errStart);
        }
        EXPECT_TRUE(dir.filesEndingWith("").empty()) << "nothing written";
    }
}

TEST(CrvStart, HelpAndVersionGoToStandardOutputWithStatus0) {
    TempDir dir;
    const e2e::CrvResult help = e2e::runCrv({"--help"}, {}, dir.path());
    ASSERT_TRUE(WIFEXITED(help.status));
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    // Usage that was asked for belongs on standard output, whereas after a refusal it goes to
    // standard error.
    EXPECT_TRUE(startsWith(help.out, banner() + kUsageStart)) << help.out;
    EXPECT_EQ(help.err, "");

    const e2e::CrvResult version = e2e::runCrv({"--version"}, {}, dir.path());
    ASSERT_TRUE(WIFEXITED(version.status));
    EXPECT_EQ(WEXITSTATUS(version.status), 0);
    EXPECT_EQ(version.out, banner() + "crv version 1.1, COM library 1.0\n");
    EXPECT_EQ(version.err, "");
}

// The pattern must take two ints, year then day. tm_year counts from 1900 and tm_yday from 0, so
// 29 March 2026 gives 2026 and 87, and the default pattern makes 2026087.log.
std::string todaysName(const char* pattern) {
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char name[64];
    std::snprintf(name, sizeof name, pattern, utc.tm_year + 1900, utc.tm_yday);
    return name;
}

// The search resumes one character after each match, so overlapping matches would count too.
int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(CrvStart, ArgumentsChooseThePortTheIntervalAndThePattern) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // the fast board goes on boardCom
        const char* boardCom;
        std::string selections;  // the selection lines printed
        const char* pattern;     // the log file's name
        int maxRecords;          // in the first 1.5 s of rows
    };
    // In the port 2 case COM1 stays present but idle; were it absent, COM2 would move into the
    // first slot and no longer be port 2.
    const std::vector<Case> cases = {
        {"no arguments: port 1, 30 s, default pattern", {}, {}, "PC_COM1", "", "%4.4d%3.3d.log", 2},
        {"port 2",
         {"2"},
         {{"PC_COM1", "idle"}},
         "PC_COM2",
         "Selected input serial port 2\n",
         "%4.4d%3.3d.log",
         2},
        {"all three",
         {"1", "1", "t%04d-%03d.csv"},
         {},
         "PC_COM1",
         "Selected input serial port 1\nSelected sample recording rate 1 seconds\n"
         "Selected recording file name t%04d-%03d.csv\n",
         "t%04d-%03d.csv",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::map<std::string, std::string> env = c.env;
        // One reading every 100 ms makes the fifteen rows awaited below take about 1.5 s.
        env[c.boardCom] = "board,period=100ms";
        CrvChild child(c.args, env, dir.path());
        // Fifteen rows: a second and a half of readings.
        ASSERT_TRUE(
            child.waitFor([](const std::string& out) { return countOf(out, "|\r") >= 15; }, 20000))
            << child.out() << child.err();
        child.typeCtrlC();
        const int status = child.finish(20000);
        // Ctrl-C must end the program by SIGINT itself, not by an exit status.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

        EXPECT_TRUE(startsWith(child.out(), banner() + c.selections + kAwaiting +
                                                "Microcontroller reports version 2.1\n"))
            << child.out();
        const std::string name = todaysName(c.pattern);
        const std::string log = e2e::readFile(dir.file(name));
        EXPECT_GE(countOf(log, "\r\n"), 1) << name;
        // The upper bound shows that the interval is obeyed: fifteen readings may leave at most 2
        // records at 30 s, or 4 at 1 s.
        EXPECT_LE(countOf(log, "\r\n"), c.maxRecords) << log;
    }
}

}  // namespace

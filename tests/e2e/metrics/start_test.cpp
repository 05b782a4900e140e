// crv --metrics at its start and its end, against the real crv on the simulated board: an
// address that cannot be used stops the start before the serial port is opened (the board
// never sees DTR), and every stop signal still releases everything at once with the server
// running and clients connected.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/metrics_run.h"
#include "support/http_client.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms
// From a stop signal to the end of the process (the sanitizers' own exit work takes longer).
#if defined(__SANITIZE_ADDRESS__)
constexpr double kStopBoundSeconds = 3.0;
#else
constexpr double kStopBoundSeconds = 1.0;
#endif

// A loopback listener of the test's own; gives its port.
int listenOnLoopback(int* pFd) {
    *pFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(*pFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(*pFd, 1), 0);
    EXPECT_EQ(::getsockname(*pFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return ntohs(address.sin_port);
}

constexpr uid_t kNobody = 65534;

// crv run as nobody: a copy in dir (this build's tree need not be open to that user), dir
// given to nobody, the privileges dropped between fork and exec. As a normal user already, the
// run is as that user.
support::CrvResult runCrvAsNormalUser(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env,
                                      const TempDir& dir) {
    const std::string program = dir.file("crv");
    std::filesystem::copy_file(support::crvPath(), program);
    chmod(program.c_str(), 0755);
    support::ChildSetup setup;
    if (geteuid() == 0) {
        EXPECT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
        setup = [] {
            const gid_t group = kNobody;
            if (setgroups(1, &group) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
                _exit(126);
            }
        };
    }
    return support::runCrv(args, env, dir.path(), kWait, setup, program);
}

TEST(CrvMetricsStart, AnAddressThatCannotBeUsedEndsTheStartBeforeThePortOpens) {
    int blocker = -1;
    const std::string inUse = "127.0.0.1:" + std::to_string(listenOnLoopback(&blocker));
    struct Case {
        std::string address;
        std::string reason;
        bool usage;     // an argument the user has to mend: the usage follows
        bool asNobody;  // run as a normal user
    };
    const Case cases[] = {
        {"", "the port is not a number from 0 to 65535", true, false},
        {"nine", "the port is not a number from 0 to 65535", true, false},
        {"127.0.0.1:99999", "the port is not a number from 0 to 65535", true, false},
        {"[::1", "an IPv6 address in brackets needs \"]:PORT\"", true, false},
        {"::1:9464", "an IPv6 address goes in brackets: [ADDRESS]:PORT", true, false},
        {inUse, "Address already in use", false, false},
        {"192.0.2.1:9464", "Cannot assign requested address", false, false},
        {"127.0.0.1:80", "Permission denied", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("--metrics=" + c.address);
        TempDir dir;
        const std::string trace = dir.file("board.trace");
        const std::vector<std::string> args = {"--metrics=" + c.address, "1", "1"};
        const std::map<std::string, std::string> env = {{"PC_COM1", "board,trace=" + trace}};
        support::CrvResult result;
        if (c.asNobody) {
            result = runCrvAsNormalUser(args, env, dir);
        } else {
            result = support::runCrv(args, env, dir.path());
        }
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status << result.err;
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        const std::string message = "crv: metrics address '" + c.address + "': " + c.reason + "\n";
        EXPECT_EQ(result.err.substr(0, message.size()), message) << result.err;
        EXPECT_EQ(result.err.find("Usage: ") != std::string::npos, c.usage) << result.err;
        EXPECT_EQ(result.out.find("Awaiting"), std::string::npos);
        EXPECT_EQ(result.out.find("Selected metrics"), std::string::npos);
        EXPECT_NE(access(trace.c_str(), F_OK), 0)
            << "the PC was never powered on: the board's trace file was never made";
    }
    close(blocker);
}

TEST(CrvMetricsStart, EveryStopSignalReleasesEverythingAtOnceWithClientsConnected) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signalNumber));
        TempDir dir;
        const std::string trace = dir.file("board.trace");
        // The option in both spellings, before the positional arguments, between and after.
        const std::vector<std::string> args =
            signalNumber == SIGHUP ? std::vector<std::string>{"--metrics", "127.0.0.1:0", "1", "1"}
            : signalNumber == SIGQUIT
                ? std::vector<std::string>{"1", "--metrics", "127.0.0.1:0", "1"}
            : signalNumber == SIGPIPE ? std::vector<std::string>{"1", "1", "--metrics=127.0.0.1:0"}
                                      : std::vector<std::string>{"--metrics=127.0.0.1:0", "1", "1"};
        CrvChild child(args, {{"PC_COM1", "board,period=100ms,trace=" + trace}}, dir.path());
        const int port = support::waitForMetricsPort(child);
        ASSERT_GT(port, 0) << child.out() << child.err();
        EXPECT_NE(child.out().find("Selected input serial port 1\n"
                                   "Selected sample recording rate 1 seconds\n"
                                   "Selected metrics at http://127.0.0.1:"),
                  std::string::npos)
            << child.out();
        ASSERT_TRUE(child.waitForText("\r\n", kWait));
        // A client in the middle of its request, and one idle after a scrape on a kept-alive
        // connection.
        const int halfway = support::connectLoopback(port);
        ASSERT_GE(halfway, 0);
        ASSERT_EQ(send(halfway, "GET /met", 8, MSG_NOSIGNAL), 8);
        const int idle = support::connectLoopback(port);
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(idle, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string got;
        char answer[4096];
        while (got.find("crv_board_up ") == std::string::npos || got.back() != '\n') {
            const ssize_t n = recv(idle, answer, sizeof answer, 0);
            ASSERT_GT(n, 0);
            got.append(answer, static_cast<std::size_t>(n));
        }

        const auto start = std::chrono::steady_clock::now();
        if (signalNumber == SIGINT) {
            child.typeCtrlC();
        } else {
            child.sendSignal(signalNumber);
        }
        const int status = child.finish(kWait);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(WIFSIGNALED(status)) << status << child.err();
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        EXPECT_LT(seconds, kStopBoundSeconds);
        const std::vector<std::string> events = support::boardTraceEvents(trace);
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 2], "dtr off");
        EXPECT_EQ(events.back(), "power off");
        // The server went with the program: both connections were closed.
        EXPECT_EQ(recv(halfway, answer, sizeof answer, 0), 0);
        EXPECT_EQ(recv(idle, answer, sizeof answer, 0), 0);
        close(halfway);
        close(idle);
        EXPECT_LT(support::connectLoopback(port), 0);
    }
}

bool httpLibraryLoaded(pid_t pid) {
    return support::readFile("/proc/" + std::to_string(pid) + "/maps").find("libmicrohttpd") !=
           std::string::npos;
}

// The HTTP library is loaded only when the server starts: a run without the option runs none
// of its code (its start-up code reads the clock, for one).
TEST(CrvMetricsStart, WithoutTheOptionTheHttpLibraryIsNeverLoaded) {
    for (bool metrics : {false, true}) {
        SCOPED_TRACE(metrics ? "--metrics" : "no option");
        TempDir dir;
        std::vector<std::string> args = {"1", "1"};
        if (metrics) {
            args.insert(args.begin(), "--metrics=127.0.0.1:0");
        }
        CrvChild child(args, {{"PC_COM1", "board,period=100ms"}}, dir.path());
        ASSERT_TRUE(child.waitForText("\r\n", kWait)) << child.out() << child.err();
        EXPECT_EQ(httpLibraryLoaded(child.pid()), metrics);
        child.typeCtrlC();
        EXPECT_NE(child.finish(kWait), -1);
    }
}

}  // namespace

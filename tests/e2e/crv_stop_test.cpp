// How crv ends on a signal, whatever it is doing: the stop signals from every state it can be
// in (waiting for data, blocked writing to a pipe nobody reads or to a terminal held by flow
// control, blocked on a log file whose file system has stopped answering), a second stop signal
// during the release, and the other fatal signals on a host line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/pty_pair.h"
#include "e2e/support/stall_fs.h"
#include "support/sanitized.h"

namespace {

using support::CrvChild;
using support::StallFs;
using support::TempDir;

constexpr int kWait = 20000;  // ms, for start-up and the first records

// From the signal to the end of the process.
constexpr long long kStopBoundMs = kSanitized ? 3000 : 1000;

// Kept rows (followed by "\n") in the output so far.
int keptRows(const std::string& out) {
    int kept = 0;
    for (std::size_t at = 0; (at = out.find("|\r\n", at)) != std::string::npos; ++at) {
        ++kept;
    }
    return kept;
}

// A log holds whole records only: each ends with CR LF and has nine fields.
void expectWholeRecords(const std::string& log) {
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the last record is complete";
    std::size_t at = 0;
    for (std::size_t end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string record = log.substr(at, end - at);
        EXPECT_EQ(std::count(record.begin(), record.end(), ','), 8) << record;
        EXPECT_EQ(record.find('\r'), std::string::npos) << record;
    }
}

// The program died of the signal; the board saw DTR drop and then the power go.
void expectReleasedAndEndedBy(int status, int signalNumber, const std::string& trace) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber) << strsignal(WTERMSIG(status));
    const std::vector<std::string> events = support::boardTraceEvents(trace);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "dtr on");
    EXPECT_EQ(events[events.size() - 2], "dtr off");
    EXPECT_EQ(events.back(), "power off");
}

// The settings a host device had before crv opened it are back.
void expectSettingsAsBefore(const termios2& now, const termios2& before) {
    EXPECT_EQ(now.c_cflag, before.c_cflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
}

enum class State { kWaitingForData, kStdoutPipeFull, kTerminalHeld, kLogFileSystemStalled };

struct StopCase {
    int signalNumber;
    State state;
};

std::string nameOf(const ::testing::TestParamInfo<StopCase>& info) {
    const char* const states[] = {"WaitingForData", "StdoutPipeFull", "TerminalHeld",
                                  "LogFileSystemStalled"};
    return std::string(sigabbrev_np(info.param.signalNumber)) +
           states[static_cast<int>(info.param.state)];
}

struct ServeAgainAtEnd {
    StallFs* fs;
    ~ServeAgainAtEnd() {
        if (fs != nullptr) {
            fs->setMode(StallFs::Mode::kServe);
        }
    }
};

// A stalling file system on mountPoint, or null with *pWhy set when FUSE cannot be used here.
std::unique_ptr<StallFs> stallFsOn(const TempDir& mountPoint, std::string* pWhy) {
    if (!StallFs::available(pWhy)) {
        return nullptr;
    }
    return std::make_unique<StallFs>(mountPoint.path());
}

class CrvStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(CrvStop, EndsWithinItsBoundThroughTheReleaseAndDiesOfTheSignal) {
    const StopCase c = GetParam();
    TempDir dir;    // the board's trace, and the log unless it is on the stalling file system
    TempDir mount;  // mount point of the stalling file system
    std::unique_ptr<StallFs> fs;
    std::string why;
    if (c.state == State::kLogFileSystemStalled) {
        fs = stallFsOn(mount, &why);
        if (fs == nullptr) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(fs->mounted());
    }
    support::CrvOptions options;
    options.stdoutToPipe = c.state == State::kStdoutPipeFull;
    const std::string trace = dir.file("board.trace");
    // A host line on COM2 (a pty slave standing in), whose device must get its settings back.
    support::Pty com2 = support::openPty();
    const termios2 before = support::settingsOf(com2.master);
    CrvChild child({"1", "1"},
                   {{"PC_COM1", "board,period=100ms,trace=" + trace}, {"PC_COM2", com2.slave}},
                   fs ? mount.path() : dir.path(), options);
    // Whatever happens below, the file system answers again before the child is reaped.
    const ServeAgainAtEnd serveAgain{fs.get()};
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 2; }, kWait))
        << child.out() << child.err();

    switch (c.state) {
        case State::kWaitingForData:
            break;
        case State::kStdoutPipeFull:
            child.stopReadingAndFillStdout();
            ASSERT_TRUE(child.waitUntilBlockedIn("pipe_write", kWait));
            break;
        case State::kTerminalHeld:
            child.holdTerminal();
            ASSERT_TRUE(child.waitUntilBlockedIn("wait_woken", kWait));
            break;
        case State::kLogFileSystemStalled:
            fs->setMode(StallFs::Mode::kStallInterruptible);
            ASSERT_TRUE(fs->waitForStalledRequest(kWait)) << "the next record waits";
            break;
    }
    const long long sentAt = support::steadyNowMs();
    child.sendSignal(c.signalNumber);
    const int status = child.finish(kWait);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_LE(child.endedAtMs() - sentAt, kStopBoundMs);
    expectReleasedAndEndedBy(status, c.signalNumber, trace);
    expectSettingsAsBefore(support::settingsOf(com2.master), before);
    ::close(com2.master);

    std::string log;
    if (fs) {
        EXPECT_GE(fs->interrupted(), 1) << "the stalled write was interrupted";
        log = fs->allContent();
    } else {
        for (const std::string& name : dir.filesEndingWith(".log")) {
            log += support::readFile(dir.file(name));
        }
    }
    expectWholeRecords(log);
}

std::vector<StopCase> allStopCases() {
    std::vector<StopCase> cases;
    for (State state : {State::kWaitingForData, State::kStdoutPipeFull, State::kTerminalHeld,
                        State::kLogFileSystemStalled}) {
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            cases.push_back({signalNumber, state});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStopSignalFromEveryState, CrvStop,
                         ::testing::ValuesIn(allStopCases()), nameOf);

// An event line that waits on standard error (a pipe nobody reads) when the stop signal comes
// is given up, like any other output that cannot be written then: the program still ends
// within the bound. The event is the log file made anew after it was deleted.
TEST(CrvStopRelease, AnEventLineBlockedOnStandardErrorDoesNotHoldTheStopUp) {
    TempDir dir;
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    ::fcntl(err[1], F_SETPIPE_SZ, 4096);
    // Filled to the brim before the child gets it, so that its first line waits.
    ::fcntl(err[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(err[1], block.data(), block.size()) > 0 || ::write(err[1], "x", 1) > 0) {
    }
    ::fcntl(err[1], F_SETFL, 0);
    CrvChild child({"1", "1"}, {{"PC_COM1", "board,period=100ms"}}, dir.path(),
                   [&err] { ::dup2(err[1], STDERR_FILENO); });
    ::close(err[1]);
    std::vector<std::string> logs;
    for (int i = 0; i < kWait / 10 && logs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logs = dir.filesEndingWith(".log");
    }
    ASSERT_EQ(logs.size(), 1u);
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 2; }, kWait));
    ASSERT_EQ(::unlink(dir.file(logs[0]).c_str()), 0);
    ASSERT_TRUE(child.waitUntilBlockedIn("pipe_write", kWait));

    const long long sentAt = support::steadyNowMs();
    child.sendSignal(SIGTERM);
    const int status = child.finish(kWait);
    ::close(err[0]);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_LE(child.endedAtMs() - sentAt, kStopBoundMs);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Waits until the machine has made the device raw at the UART's 2400 bit/s (its I/O thread
// applies the settings a moment after the UART was programmed).
bool waitUntilRaw(int master, int timeoutMs) {
    for (int i = 0; i < timeoutMs; ++i) {
        const termios2 now = support::settingsOf(master);
        if ((now.c_cflag & CBAUD) == B2400 && now.c_lflag == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool running(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The release waits on the log's file system in a way no signal interrupts (its close waits
// for an answer that does not come). Meanwhile the host line on COM2 is put right at once, a
// second stop signal does not end the program, and once the file system answers the release
// goes on and the program dies of the first signal.
TEST(CrvStopRelease, ASecondStopSignalNeitherCutsTheReleaseShortNorHangsIt) {
    TempDir dir;
    TempDir mount;
    std::string why;
    const std::unique_ptr<StallFs> mounted = stallFsOn(mount, &why);
    if (mounted == nullptr) {
        GTEST_SKIP() << why;
    }
    StallFs& fs = *mounted;
    ASSERT_TRUE(fs.mounted());
    support::Pty com2 = support::openPty();
    const termios2 before = support::settingsOf(com2.master);
    const std::string trace = dir.file("board.trace");
    CrvChild child({"1", "1"},
                   {{"PC_COM1", "board,period=100ms,trace=" + trace}, {"PC_COM2", com2.slave}},
                   mount.path());
    const ServeAgainAtEnd serveAgain{&fs};
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 2; }, kWait))
        << child.out() << child.err();
    EXPECT_EQ(support::settingsOf(com2.master).c_lflag, 0u) << "the machine made COM2's device raw";
    EXPECT_NE(support::settingsOf(com2.master).c_cflag & HUPCL, 0u)
        << "with HUPCL, so that even SIGKILL drops DTR at the last close";

    fs.setMode(StallFs::Mode::kStallRegardless);
    child.sendSignal(SIGTERM);
    ASSERT_TRUE(fs.waitForStalledRequest(kWait)) << "the release waits on the log";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(running(child.pid()));
    expectSettingsAsBefore(support::settingsOf(com2.master), before);

    child.sendSignal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(running(child.pid())) << "the second signal did not cut the release short";

    const long long servedAt = support::steadyNowMs();
    fs.setMode(StallFs::Mode::kServe);
    const int status = child.finish(kWait);
    ASSERT_NE(status, -1) << "the release hung";
    EXPECT_LE(child.endedAtMs() - servedAt, kStopBoundMs);
    expectReleasedAndEndedBy(status, SIGTERM, trace);
    expectWholeRecords(fs.allContent());
    expectSettingsAsBefore(support::settingsOf(com2.master), before);
    ::close(com2.master);
}

// Every other signal whose default action ends the process, sent to crv on a host line (a pty
// slave standing in for the device): the device's own settings are back afterwards, and the
// program died of that signal.
class CrvFatalSignal : public ::testing::TestWithParam<int> {};

TEST_P(CrvFatalSignal, LeavesTheHostDeviceAsItWasBefore) {
    const int signalNumber = GetParam();
    TempDir dir;
    support::Pty pty = support::openPty();
    const termios2 before = support::settingsOf(pty.master);
    CrvChild child({}, {{"PC_COM1", pty.slave}}, dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data from microcontroller ...\r", kWait))
        << child.out() << child.err();
    ASSERT_TRUE(waitUntilRaw(pty.master, kWait));

    child.sendSignal(signalNumber);
    const int status = child.finish(kWait);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << "\n" << child.err();
    EXPECT_EQ(WTERMSIG(status), signalNumber) << strsignal(WTERMSIG(status));
    expectSettingsAsBefore(support::settingsOf(pty.master), before);
    ::close(pty.master);
}

INSTANTIATE_TEST_SUITE_P(EveryOtherEndingSignal, CrvFatalSignal,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSYS,
                                           SIGTRAP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// The machine's trace on a file system that stops answering in a way no signal interrupts: its
// writer is held in a write, the machine goes on, and a stop signal runs the release to its end
// and the program's thread dies of it within the stop's bound all the same; the writer is left
// to its write. Only the kernel then holds the process until the file system answers the
// write, as it holds any process with a thread in such a write.
TEST(CrvStopRelease, ATraceWriterHeldInAWriteDoesNotHoldUpTheStop) {
    TempDir dir;
    TempDir mount;
    std::string why;
    const std::unique_ptr<StallFs> mounted = stallFsOn(mount, &why);
    if (mounted == nullptr) {
        GTEST_SKIP() << why;
    }
    StallFs& fs = *mounted;
    ASSERT_TRUE(fs.mounted());
    const std::string trace = dir.file("board.trace");
    CrvChild child({"1", "1"},
                   {{"PC_COM1", "board,period=100ms,trace=" + trace},
                    {"PC_TRACE", mount.path() + "/pc.trace"}},
                   dir.path());
    const ServeAgainAtEnd serveAgain{&fs};
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 2; }, kWait))
        << child.out() << child.err();
    fs.setMode(StallFs::Mode::kStallRegardless);
    ASSERT_TRUE(fs.waitForStalledRequest(kWait)) << "the trace's writer waits on its file";
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 4; }, kWait))
        << "the logger goes on meanwhile";
    const long long sentAt = support::steadyNowMs();
    child.sendSignal(SIGTERM);
    // The program's own thread has ended (a zombie) once it died of the signal.
    const std::string stat = "/proc/" + std::to_string(child.pid()) + "/stat";
    auto mainThreadEnded = [&stat] {
        const std::string text = support::readFile(stat);
        const std::size_t paren = text.rfind(')');
        return paren == std::string::npos || text.compare(paren, 4, ") Z ") == 0;
    };
    while (!mainThreadEnded() && support::steadyNowMs() - sentAt < kWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(support::steadyNowMs() - sentAt, kStopBoundMs) << "the program's thread died of it";
    fs.setMode(StallFs::Mode::kServe);
    const int status = child.finish(kWait);
    ASSERT_NE(status, -1) << "the stop hung";
    expectReleasedAndEndedBy(status, SIGTERM, trace);
}

}  // namespace

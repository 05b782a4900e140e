// The crv binary on real host lines: the slave of a pty pair the test opens (the test plays
// the board on the master), the same behind a link that is moved to a new pty (an unplug and
// replug), a TCP peer on listen:PORT, and device paths that cannot be used.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/crv_child.h"
#include "support/pty_pair.h"

namespace {

using e2e::CrvChild;
using e2e::TempDir;

constexpr int kWait = 20000;  // ms

using e2e::openPty;
using e2e::Pty;
using e2e::settingsOf;

// Plays the board on a descriptor (a pty master or a socket): its version line, then one
// reading line every 100 ms, sensors 1 to 4 in turn in both line forms; the value of each
// sensor is what the test set last. The descriptor can be changed (a replugged device).
class BoardPlayer {
  public:
    explicit BoardPlayer(int fd) : fd_(fd) { values_ = {"21.75", "19.50", "-3.25", "100.00"}; }
    ~BoardPlayer() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void setFd(int fd) {
        std::lock_guard<std::mutex> guard(mutex_);
        fd_ = fd;
        versionSent_ = false;  // a board that was plugged in again starts over
    }
    void setValue(int sensor, const std::string& value) {
        std::lock_guard<std::mutex> guard(mutex_);
        values_[static_cast<std::size_t>(sensor - 1)] = value;
    }

  private:
    void run() {
        for (int n = 0; running_;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                std::string line;
                if (!versionSent_) {
                    line = "R 2.1\r\n";
                    versionSent_ = true;
                } else {
                    const int sensor = n % 4 + 1;
                    ++n;
                    const std::string value = values_[static_cast<std::size_t>(sensor - 1)];
                    line = std::to_string(sensor) + " " +
                           (n % 8 <= 4 ? "" : "DS" + std::to_string(sensor) + " temp = ") + value +
                           "\r\n";
                }
                if (fd_ >= 0) {
                    // A board on an unplugged cable talks to nobody.
                    ssize_t written = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
                    if (written < 0 && errno == ENOTSOCK) {
                        written = ::write(fd_, line.data(), line.size());
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::mutex mutex_;
    int fd_;
    bool versionSent_ = false;
    std::vector<std::string> values_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The table rows that wrote a record. Every row ends with "\r"; a kept row is followed by
// "\n", and the row before it on the same console line was overwritten.
std::vector<std::string> keptRows(const std::string& out) {
    std::vector<std::string> rows;
    const std::size_t header = out.find("|   DS4  |\n");
    if (header == std::string::npos) {
        return rows;
    }
    std::size_t at = header;
    for (std::size_t end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::size_t overwritten = out.rfind('\r', end - 1);
        const std::size_t from = overwritten != std::string::npos && overwritten >= at
                                     ? overwritten + 1
                                     : out.rfind('\n', end) + 1;
        rows.push_back(out.substr(from, end - from));
    }
    return rows;
}

std::vector<std::string> logRecords(const TempDir& dir) {
    std::vector<std::string> records;
    for (const std::string& name : dir.filesEndingWith(".log")) {
        const std::string text = e2e::readFile(dir.file(name));
        std::size_t at = 0;
        for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            records.push_back(text.substr(at, end - at));
        }
    }
    return records;
}

bool waitForErr(CrvChild& child, const std::string& text, int timeoutMs = kWait) {
    return child.waitFor(
        [&](const std::string&) { return child.err().find(text) != std::string::npos; }, timeoutMs);
}

// Ends the run with Ctrl-C and checks that it died of it.
void endWithCtrlC(CrvChild& child) {
    child.typeCtrlC();
    const int status = child.finish(kWait);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << "\n" << child.err();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(HostLogger, LogsABoardPlayedOnAPty) {
    TempDir dir;
    Pty pty = openPty();
    const termios2 before = settingsOf(pty.master);
    CrvChild child({"1", "1"}, {{"PC_COM1", pty.slave}}, dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data from microcontroller ...\r", kWait))
        << child.out() << child.err();

    // The library opened the port at 2400 bit/s 8N2; the device shows it (the machine's I/O
    // thread applies it a moment after the UART was programmed), raw.
    termios2 open{};
    for (int i = 0; i < 2000; ++i) {
        open = settingsOf(pty.master);
        if ((open.c_cflag & (CBAUD | CSIZE | CSTOPB)) == (B2400 | CS8 | CSTOPB)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(open.c_cflag & CBAUD, static_cast<tcflag_t>(B2400));
    EXPECT_EQ(open.c_cflag & (CSIZE | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
    EXPECT_EQ(open.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK));
    EXPECT_EQ(open.c_lflag, 0u);

    BoardPlayer board(pty.master);
    board.start();
    ASSERT_TRUE(
        child.waitFor([](const std::string& out) { return keptRows(out).size() >= 3; }, kWait))
        << child.out() << child.err();
    EXPECT_NE(child.out().find("Microcontroller reports version 2.1\n\n"), std::string::npos);
    endWithCtrlC(child);
    board.stop();
    EXPECT_EQ(child.err(), "");

    // Every kept row is a record, and once all four sensors reported a record holds all four.
    const std::vector<std::string> rows = keptRows(child.out());
    const std::vector<std::string> records = logRecords(dir);
    ASSERT_EQ(records.size(), rows.size());
    EXPECT_EQ(records.back().substr(records.back().find(',', 17)), ",21.75,19.50,-3.25,100.00");

    // The device's own settings are back.
    const termios2 after = settingsOf(pty.master);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(pty.master);
}

TEST(HostLogger, GoesOnLoggingAfterTheDeviceIsUnpluggedAndPluggedInAgain) {
    TempDir dir;
    const std::filesystem::path link = dir.file("ttyBOARD");
    Pty first = openPty();
    std::filesystem::create_symlink(first.slave, link);
    CrvChild child({"1", "1"}, {{"PC_COM1", link.string()}}, dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data", kWait)) << child.err();
    BoardPlayer board(first.master);
    board.start();
    ASSERT_TRUE(
        child.waitFor([](const std::string& out) { return keptRows(out).size() >= 2; }, kWait))
        << child.out() << child.err();

    // Unplugged: the device goes away.
    board.setFd(-1);
    ::close(first.master);
    ASSERT_TRUE(waitForErr(child, "COM1: lost " + link.string())) << child.err();

    // Plugged in again: a new device appears under the same name.
    Pty second = openPty();
    std::filesystem::create_symlink(second.slave, dir.file("new"));
    std::filesystem::rename(dir.file("new"), link);
    ASSERT_TRUE(waitForErr(child, "COM1: " + link.string() + " is back")) << child.err();
    const termios2 settings = settingsOf(second.master);
    EXPECT_EQ(settings.c_cflag & (CBAUD | CSTOPB), static_cast<tcflag_t>(B2400 | CSTOPB))
        << "the UART's settings are applied to the new device";

    board.setValue(1, "30.25");
    board.setFd(second.master);
    ASSERT_TRUE(child.waitFor(
        [](const std::string& out) {
            const std::vector<std::string> rows = keptRows(out);
            return !rows.empty() && rows.back().find(" 30.25 |") != std::string::npos;
        },
        kWait))
        << child.out() << child.err();
    endWithCtrlC(child);
    board.stop();

    const std::vector<std::string> rows = keptRows(child.out());
    const std::vector<std::string> records = logRecords(dir);
    ASSERT_EQ(records.size(), rows.size()) << "every row that reached the logger was recorded";
    EXPECT_NE(records.front().find(",21.75,"), std::string::npos) << records.front();
    EXPECT_NE(records.back().find(",30.25,"), std::string::npos) << records.back();
    EXPECT_EQ(child.err(), "COM1: lost " + link.string() +
                               " (hang-up); waiting for it to come back\nCOM1: " + link.string() +
                               " is back\n");
    ::close(second.master);
}

TEST(HostLogger, LogsATcpPeerOnTheLoopbackListener) {
    TempDir dir;
    CrvChild child({"1", "1"}, {{"PC_COM1", "listen:0"}}, dir.path());
    const std::string waiting = "COM1: waiting for a connection on 127.0.0.1:";
    ASSERT_TRUE(waitForErr(child, waiting)) << child.err();
    const std::size_t at = child.err().find(waiting) + waiting.size();
    const int port = std::atoi(child.err().c_str() + at);
    ASSERT_GT(port, 0);

    auto connectTo = [port]() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            const int error = errno;
            ::close(fd);
            return -error;
        }
        return fd;
    };
    const int peer = connectTo();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitForErr(child, "COM1: peer 127.0.0.1:")) << child.err();
    EXPECT_EQ(connectTo(), -ECONNREFUSED) << "one peer at a time";

    BoardPlayer board(peer);
    board.start();
    ASSERT_TRUE(
        child.waitFor([](const std::string& out) { return keptRows(out).size() >= 2; }, kWait))
        << child.out() << child.err();
    endWithCtrlC(child);
    board.stop();
    EXPECT_EQ(logRecords(dir).size(), keptRows(child.out()).size());
    ::close(peer);
}

TEST(HostLogger, RefusesPathsThatAreNoSerialDevice) {
    TempDir dir;
    std::FILE* pFile = std::fopen(dir.file("notes.txt").c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fclose(pFile);
    struct Case {
        std::string value;
        std::string err;
    };
    const Case cases[] = {
        {"/dev/ttyNOSUCHDEVICE", "crv: PC_COM1=/dev/ttyNOSUCHDEVICE: no such device\n"},
        {dir.path(), "crv: PC_COM1=" + dir.path() + ": is a directory, not a serial device\n"},
        {dir.file("notes.txt"),
         "crv: PC_COM1=" + dir.file("notes.txt") + ": not a serial device (not a tty)\n"},
    };
    for (const Case& c : cases) {
        const e2e::CrvResult result = e2e::runCrv({}, {{"PC_COM1", c.value}}, dir.path());
        ASSERT_TRUE(WIFEXITED(result.status)) << c.value;
        EXPECT_EQ(WEXITSTATUS(result.status), 1) << c.value;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "") << "refused before the program starts";
    }
}

}  // namespace

// The crv binary on real host lines: the slave of a pty pair the test opens (the test plays
// the board on the master), the same behind a link that is moved to a new pty (an unplug and
// replug), a TCP peer on listen:PORT, and device paths that cannot be used; a lost pty whose
// number goes to a shell's new terminal, and the device's exclusive use by a normal user.
#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/pty_pair.h"
#include "support/event_lines.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms

using support::openPty;
using support::Pty;
using support::settingsOf;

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
        const std::string text = support::readFile(dir.file(name));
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

// A blocking connect to 127.0.0.1:port: the socket, or -errno.
int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    CrvChild child({"1", "1"}, {{"PC_COM1", link.string()}, {"PC_TRACE", dir.file("pc.trace")}},
                   dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data", kWait)) << child.err();
    BoardPlayer board(first.master);
    board.start();
    ASSERT_TRUE(
        child.waitFor([](const std::string& out) { return keptRows(out).size() >= 2; }, kWait))
        << child.out() << child.err();

    // Unplugged: the link goes away, as a device manager removes it, then the device. (A link
    // left naming the old pty's number would name whatever pty another program opens next.)
    board.setFd(-1);
    std::filesystem::remove(link);
    ::close(first.master);
    ASSERT_TRUE(waitForErr(child, "COM1: lost " + link.string())) << child.err();

    // Plugged in again: a new device appears under the same name.
    Pty second = openPty();
    std::filesystem::create_symlink(second.slave, link);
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
    EXPECT_EQ(withoutEventMarks(child.err()),
              "COM1: lost " + link.string() +
                  " (hang-up); waiting for it to come back\nCOM1: " + link.string() + " is back\n");
    // The machine's trace has both, in that order, and its times, stamped on the CPU and on the
    // host line's thread, never go back.
    const std::string trace = support::readFile(dir.file("pc.trace"));
    double last = -1;
    for (std::size_t at = 0; at < trace.size(); at = trace.find('\n', at) + 1) {
        const double time = std::stod(trace.substr(at, 14));
        EXPECT_GE(time, last) << trace.substr(at, trace.find('\n', at) - at);
        last = time;
    }
    const std::size_t lost = trace.find(" host line " + link.string() + " lost\n");
    EXPECT_NE(lost, std::string::npos);
    EXPECT_NE(trace.find(" host line " + link.string() + " back\n", lost), std::string::npos);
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

    const int peer = connectLoopback(port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitForErr(child, "COM1: peer 127.0.0.1:")) << child.err();
    EXPECT_EQ(connectLoopback(port), -ECONNREFUSED) << "one peer at a time";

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
        const support::CrvResult result = support::runCrv({}, {{"PC_COM1", c.value}}, dir.path());
        ASSERT_TRUE(WIFEXITED(result.status)) << c.value;
        EXPECT_EQ(WEXITSTATUS(result.status), 1) << c.value;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, support::banner()) << "refused once the arguments are checked";
    }
}

// A start refused for a value of the environment, whichever variable and whenever it is found
// (a trace file that cannot be made, a FIFO without a reader, a kind that names nothing, a
// second device that is not there after the first was opened), ends with status 1 and leaves
// the host device as it was: its settings and its exclusive mode.
TEST(HostLogger, ARefusedStartLeavesTheDeviceAsItWas) {
    TempDir dir;
    Pty pty = openPty();
    const std::string fifo = dir.file("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const termios2 before = settingsOf(pty.master);
    struct Case {
        std::map<std::string, std::string> env;
        std::string err;
    };
    const Case cases[] = {
        {{{"PC_TRACE", "/nonexistent/dir/pc.trace"}},
         "crv: PC_TRACE=/nonexistent/dir/pc.trace: No such file or directory\n"},
        {{{"PC_TRACE", fifo}},
         "crv: PC_TRACE=" + fifo + ": a FIFO without a reader (start its reader first)\n"},
        {{{"PC_TRACE", "pc.trace,only=bogus"}},
         "crv: PC_TRACE=pc.trace,only=bogus: unknown kind of event 'bogus' (uart, line, modem, "
         "irq, pic, timer, host)\n"},
        {{{"PC_COM2", "/dev/ttyNOSUCHDEVICE"}},
         "crv: PC_COM2=/dev/ttyNOSUCHDEVICE: no such device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        std::map<std::string, std::string> env = c.env;
        env["PC_COM1"] = pty.slave;
        const support::CrvResult result = support::runCrv({}, env, dir.path());
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.err, c.err);
        const termios2 after = settingsOf(pty.master);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_ospeed, before.c_ospeed);
        const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int exclusive = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
        ::close(fd);
    }
    EXPECT_TRUE(dir.filesEndingWith(".trace").empty());
    ::close(pty.master);
}

// Pseudo-terminals from a devpts instance of this test's own when it may mount one (in a
// mount namespace of its own: each test runs as its own process), so that the number a new
// pty gets is certain while other tests make ptys in parallel; else from the system's.
class PtyMaker {
  public:
    explicit PtyMaker(const TempDir& dir) {
        const std::string mountPoint = dir.file("pts");
        if (::mkdir(mountPoint.c_str(), 0755) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("devpts", mountPoint.c_str(), "devpts", 0,
                    "newinstance,ptmxmode=0666,mode=0620") == 0) {
            dir_ = mountPoint;
        } else {
            ::rmdir(mountPoint.c_str());
        }
    }
    ~PtyMaker() {
        if (dir_ != "/dev/pts") {
            ::umount(dir_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    bool privateInstance() const { return dir_ != "/dev/pts"; }

    // A new pty; with number >= 0, one with that number (the kernel gives the lowest free
    // one, so a number just freed comes back unless another program takes it first).
    Pty make(int number = -1) {
        for (int attempt = 0; attempt < 2000; ++attempt) {
            Pty pty;
            const std::string ptmx = privateInstance() ? dir_ + "/ptmx" : "/dev/ptmx";
            pty.master = ::open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            int index = -1;
            int unlock = 0;
            EXPECT_GE(pty.master, 0);
            EXPECT_EQ(::ioctl(pty.master, TIOCSPTLCK, &unlock), 0);
            EXPECT_EQ(::ioctl(pty.master, TIOCGPTN, &index), 0);
            pty.slave = dir_ + "/" + std::to_string(index);
            if (number < 0 || index == number) {
                return pty;
            }
            ::close(pty.master);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the kernel did not give pty number " << number << " again";
        return Pty{};
    }

  private:
    std::string dir_ = "/dev/pts";
};

// A session whose controlling terminal is a pty's slave, as a shell in a new terminal window
// has it: the session leader opens the slave without O_NOCTTY and keeps it as 0, 1 and 2.
class Session {
  public:
    explicit Session(const std::string& terminal) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            const int fd = ::open(terminal.c_str(), O_RDWR);
            if (fd < 0) {
                _exit(127);
            }
            ::dup2(fd, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/bin/sh", "sh", "-c", "exec sleep 60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exec is done, the process's name is the test's.
        for (int i = 0; i < 2000 && name() != "sleep"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Session() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    std::string name() const {
        std::string text = support::readFile("/proc/" + std::to_string(pid_) + "/comm");
        return text.substr(0, text.find('\n'));
    }

  private:
    pid_t pid_ = -1;
};

bool sameSettings(const termios2& a, const termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_ospeed == b.c_ospeed;
}

// A pty line lost; a new pty gets its number and becomes a shell's terminal. Named directly,
// the lost pty's path is never opened again; named through a link that is moved to the
// shell's terminal, the terminal is refused; and at start a session's terminal is refused.
TEST(HostLogger, NeverTakesATerminalThatIsNotTheLinesDevice) {
    TempDir dir;
    PtyMaker ptys(dir);  // before any thread starts
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "through a link" : "named directly");
        Pty first = ptys.make();
        const int number = std::atoi(first.slave.c_str() + first.slave.rfind('/') + 1);
        const std::string link = dir.file("ttyBOARD");
        std::filesystem::remove(link);
        std::filesystem::create_symlink(first.slave, link);
        const std::string path = throughLink ? link : first.slave;
        CrvChild child({"1", "1"}, {{"PC_COM1", path}}, dir.path());
        ASSERT_TRUE(child.waitForText("Awaiting data", kWait)) << child.err();
        if (throughLink) {
            // The link is moved away first, so that it names the new pty only once that is a
            // shell's terminal.
            std::filesystem::remove(link);
            std::filesystem::create_symlink(dir.file("nowhere"), link);
        }
        ::close(first.master);
        ASSERT_TRUE(waitForErr(child, "COM1: lost " + path)) << child.err();

        Pty theirs = ptys.make(number);
        ASSERT_EQ(theirs.slave, first.slave);
        Session shell(theirs.slave);
        ASSERT_EQ(shell.name(), "sleep");
        const termios2 before = settingsOf(theirs.master);
        if (throughLink) {
            std::filesystem::create_symlink(theirs.slave, dir.file("new"));
            std::filesystem::rename(dir.file("new"), link);
            const std::string refused = "COM1: " + link +
                                        " is back but is the terminal of a session (sleep, "
                                        "process " +
                                        std::to_string(shell.pid()) + "); not taken, waiting\n";
            ASSERT_TRUE(waitForErr(child, refused)) << child.err();
        }
        // The old code opened the path again within 1.5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_TRUE(sameSettings(settingsOf(theirs.master), before)) << "the terminal was touched";
        EXPECT_EQ(child.err().find("is back\n"), std::string::npos) << child.err();
        if (!throughLink) {
            EXPECT_EQ(withoutEventMarks(child.err()),
                      "COM1: lost " + path +
                          " (hang-up); a pty does not come back, so the line stays "
                          "cut (name it through a symbolic link to follow a new "
                          "one)\n");
            const support::CrvResult refused =
                support::runCrv({}, {{"PC_COM1", theirs.slave}}, dir.path());
            ASSERT_TRUE(WIFEXITED(refused.status)) << refused.status;
            EXPECT_EQ(WEXITSTATUS(refused.status), 1);
            EXPECT_EQ(refused.err, "crv: PC_COM1=" + theirs.slave +
                                       ": is the terminal of a session (sleep, process " +
                                       std::to_string(shell.pid()) +
                                       "), not a serial line: it is not taken\n");
        }
        endWithCtrlC(child);
        EXPECT_TRUE(sameSettings(settingsOf(theirs.master), before));
        ::close(theirs.master);
    }
}

// Runs the children as a normal user in the device's group: root passes a tty's exclusive
// mode, and the tests may run as root. As another user already, the children run as that.
class NormalUser {
  public:
    static constexpr uid_t kNobody = 65534;

    NormalUser(const TempDir& dir, const std::string& device) {
        // The user may have to run a copy: this build's tree need not be open to it.
        program_ = dir.file("crv");
        std::filesystem::copy_file(support::crvPath(), program_);
        ::chmod(program_.c_str(), 0755);
        if (::geteuid() != 0) {
            return;
        }
        const group* pGroup = ::getgrnam("dialout");
        group_ = pGroup != nullptr ? pGroup->gr_gid : 20;
        EXPECT_EQ(::chown(device.c_str(), 0, group_), 0);
        EXPECT_EQ(::chmod(device.c_str(), 0660), 0);
        EXPECT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
        drop_ = true;
    }
    const std::string& program() const { return program_; }
    support::ChildSetup setup() const {
        if (!drop_) {
            return {};
        }
        const gid_t group = group_;
        return [group] {
            if (::setgroups(1, &group) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                _exit(126);
            }
        };
    }

  private:
    std::string program_;
    gid_t group_ = 0;
    bool drop_ = false;
};

// While a second program keeps the device open: a second crv is refused naming the first,
// a restart after Ctrl-C opens the device, and after SIGKILL (which clears nothing) the
// refusal says that exclusive mode was left set.
TEST(HostLogger, ExclusiveWhileRunningAndFreeAfterForANormalUser) {
    TempDir dir;
    Pty pty = openPty();
    NormalUser user(dir, pty.slave);
    const int holder = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    const std::map<std::string, std::string> env = {{"PC_COM1", pty.slave}};
    auto start = [&] {
        auto child = std::make_unique<CrvChild>(std::vector<std::string>{"1", "1"}, env, dir.path(),
                                                user.setup(), user.program());
        EXPECT_TRUE(child->waitForText("Awaiting data", kWait)) << child->out() << child->err();
        return child;
    };
    auto refusal = [&] {
        const support::CrvResult result =
            support::runCrv({}, env, dir.path(), kWait, user.setup(), user.program());
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1) << result.status;
        return result.err;
    };
    const std::string prefix = "crv: PC_COM1=" + pty.slave + ": ";
    {
        std::unique_ptr<CrvChild> first = start();
        EXPECT_EQ(refusal(), prefix + "in use by another program (crv, process " +
                                 std::to_string(first->pid()) + " holds its lock)\n");
        endWithCtrlC(*first);
    }
    {
        std::unique_ptr<CrvChild> again = start();
        EXPECT_EQ(again->err(), "");
        again->sendSignal(SIGKILL);
        again->finish(kWait);
    }
    EXPECT_EQ(refusal(),
              prefix +
                  "in use: its exclusive mode (TIOCEXCL) is set and no program holds its "
                  "lock, so a program that ended without clearing it left it set (a logger "
                  "killed with SIGKILL does), or a program that has it open set it; it "
                  "stays set while any program has the device open: end those programs "
                  "('fuser -v " +
                  pty.slave +
                  "' lists them), or unplug and plug in the device, then "
                  "start again\n");
    ::close(holder);
    ::close(pty.master);
}

// The resident memory of a process, in kB.
long residentKb(pid_t pid) {
    const std::string status = support::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A peer sends 4 MB at once, far more than the line carries in hours, and closes: what it
// left undelivered is dropped, the next peer is served within a second, and the logger's
// memory stays where it was.
TEST(HostLogger, ATcpPeerThatFloodsAndClosesIsDroppedAndTheNextServed) {
    TempDir dir;
    CrvChild child({"1", "1"}, {{"PC_COM1", "listen:0"}}, dir.path());
    const std::string waiting = "COM1: waiting for a connection on 127.0.0.1:";
    ASSERT_TRUE(waitForErr(child, waiting)) << child.err();
    ASSERT_TRUE(child.waitForText("Awaiting data", kWait)) << child.err();
    const int port = std::atoi(child.err().c_str() + child.err().find(waiting) + waiting.size());
    const long startKb = residentKb(child.pid());
    long mostKb = startKb;

    const int flooder = connectLoopback(port);
    ASSERT_GE(flooder, 0);
    ASSERT_TRUE(waitForErr(child, "COM1: peer 127.0.0.1:")) << child.err();
    ::fcntl(flooder, F_SETFL, O_NONBLOCK);
    std::string lines;
    while (lines.size() < 64 * 1024) {
        lines += "1 99.99\r\n";
    }
    std::size_t sent = 0;
    const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent < 4 * 1024 * 1024 && std::chrono::steady_clock::now() < floodEnd) {
        const ssize_t n = ::send(flooder, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        mostKb = std::max(mostKb, residentKb(child.pid()));
    }
    ::close(flooder);
    const auto closed = std::chrono::steady_clock::now();

    int next = -1;
    while ((next = connectLoopback(port)) < 0 &&
           std::chrono::steady_clock::now() < closed + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        mostKb = std::max(mostKb, residentKb(child.pid()));
    }
    ASSERT_GE(next, 0) << child.err();
    // (The line end first closes the cut line the dropped peer left in the logger, as a
    // board's next line would follow its previous line's end.)
    const std::string line = "\r\n2 12.34\r\n";
    ASSERT_EQ(::send(next, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(child.waitForText(" 12.34 |", kWait)) << child.err();
    const auto served = std::chrono::steady_clock::now();
    mostKb = std::max(mostKb, residentKb(child.pid()));
    EXPECT_LT(served - closed, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(served - closed).count()
        << " ms after " << sent << " bytes\n"
        << child.err();
    EXPECT_LE(mostKb - startKb, 1024) << "kB more than at start";
    endWithCtrlC(child);
    ::close(next);
}

// What the board sent before the library programmed the UART's rate (here: before the
// logger even started) is held and enters at the programmed rate: the first row comes within
// a second of the open, in every one of 20 runs, and the version line is whole.
TEST(HostLogger, TheBoardsFirstLinesArriveAtOnceAfterTheOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto limit = std::chrono::seconds(3);  // the sanitizers' start-up is slower
#else
    const auto limit = std::chrono::seconds(1);
#endif
    TempDir dir;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Pty pty = openPty();
        const std::string lines = "R 2.1\r\n1 21.75\r\n";
        ASSERT_EQ(::write(pty.master, lines.data(), lines.size()),
                  static_cast<ssize_t>(lines.size()));
        const auto start = std::chrono::steady_clock::now();
        CrvChild child({"1", "1"}, {{"PC_COM1", pty.slave}}, dir.path());
        ASSERT_TRUE(child.waitForText(" 21.75 |", kWait)) << child.out() << child.err();
        const auto row = std::chrono::steady_clock::now();
        EXPECT_LT(row - start, limit)
            << std::chrono::duration_cast<std::chrono::milliseconds>(row - start).count() << " ms";
        EXPECT_NE(child.out().find("Microcontroller reports version 2.1\n"), std::string::npos);
        endWithCtrlC(child);
        ::close(pty.master);
    }
}

}  // namespace

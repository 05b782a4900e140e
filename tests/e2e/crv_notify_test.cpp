// crv as a service of Type=notify, without a service manager: the test binds the datagram
// socket that NOTIFY_SOCKET names and reads what crv tells it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logger/notify.h"
#include "support/crv_child.h"

namespace {

using e2e::CrvChild;
using e2e::TempDir;

constexpr int kWait = 20000;  // ms

// The service manager's end of the protocol: a bound datagram socket.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The messages that have arrived since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> messages;
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) {
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return messages;
    }
    // Takes messages into all until one starts with prefix; false after timeoutMs.
    bool waitFor(const std::string& prefix, std::vector<std::string>& all, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& message : take()) {
                all.push_back(message);
                if (message.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

int count(const std::vector<std::string>& messages, const std::string& prefix) {
    int n = 0;
    for (const std::string& message : messages) {
        n += message.rfind(prefix, 0) == 0;
    }
    return n;
}

// READY once the port is open; watchdog pings and the last reading's time while the loop
// turns; no ping while the loop is held still by output that cannot be written; STOPPING when
// SIGTERM starts the release, after which crv dies of it.
TEST(CrvNotify, ReadyPingsWhileTheLoopTurnsNoneWhileItIsHeldStoppingAtSigterm) {
    if (!NOTIFY_PROTOCOL) {
        GTEST_SKIP() << "built without libsystemd: the protocol is off";
    }
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    e2e::CrvOptions options;
    options.stdoutToPipe = true;
    // A ping every 100 ms.
    CrvChild child({},
                   {{"PC_COM1", "board,period=100ms"},
                    {"NOTIFY_SOCKET", dir.file("notify")},
                    {"WATCHDOG_USEC", "200000"}},
                   dir.path(), options);

    std::vector<std::string> running;
    ASSERT_TRUE(manager.waitFor("READY=1\n", running, kWait)) << child.err();
    EXPECT_EQ(running.size(), 1u);
    ASSERT_TRUE(manager.waitFor("STATUS=COM1: last reading ", running, kWait));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(manager.waitFor("WATCHDOG=1\n", running, kWait));
    }

    child.stopReadingAndFillStdout();
    ASSERT_TRUE(child.waitUntilBlockedIn("pipe_write", kWait));
    manager.take();  // what was sent before the loop stood still
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // ten pings' time
    std::vector<std::string> held = manager.take();
    EXPECT_EQ(count(held, "WATCHDOG=1"), 0);

    child.sendSignal(SIGTERM);
    std::vector<std::string> stopping;
    EXPECT_TRUE(manager.waitFor("STOPPING=1\n", stopping, kWait));
    const int status = child.finish(kWait);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << child.err();
    EXPECT_EQ(child.err(), "");
}

}  // namespace

// crv as a service of Type=notify, without a service manager: the test binds the datagram
// socket that NOTIFY_SOCKET names and reads what crv tells it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "logger/notify.h"
#include "support/notify_socket.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms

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
    support::CrvOptions options;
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

// The service manager's protocol against a datagram socket the test binds in NOTIFY_SOCKET's
// place, on a clock the test drives.
#include "logger/notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logger/readings.h"
#include "support/event_lines.h"
#include "support/notify_socket.h"

namespace {

constexpr int64_t kSecond = 1000000000LL;

int64_t gNowNs = 1000 * kSecond;
int64_t ManualClock() {
    return gNowNs;
}

// A bound datagram socket named in NOTIFY_SOCKET, as the service manager provides it.
class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!NOTIFY_PROTOCOL) {
            GTEST_SKIP() << "built without libsystemd: the protocol is off";
        }
        manager_ = std::make_unique<NotifySocket>(::testing::TempDir() + "notify_" +
                                                  std::to_string(::getpid()));
        ASSERT_TRUE(manager_->bound());
        ::setenv("NOTIFY_SOCKET", manager_->path().c_str(), 1);
        ::unsetenv("WATCHDOG_PID");
        ::unsetenv("WATCHDOG_USEC");
        pNotifyClock = ManualClock;
    }
    // The messages received since the last call.
    std::vector<std::string> received() { return manager_->take(); }
    // Moves the clock on by ms and turns the loop once.
    void turnAfter(int64_t ms) {
        gNowNs += ms * 1000000;
        NotifyLoop();
    }

    std::unique_ptr<NotifySocket> manager_;
};

using Messages = std::vector<std::string>;

// READY with the port, a watchdog ping every half of WATCHDOG_USEC and none before, STATUS
// when a reading came (at most once a second), STOPPING once.
TEST_F(NotifyTest, ReadyPingsAtHalfTheWatchdogStatusAndStoppingOnce) {
    ::setenv("WATCHDOG_USEC", "4000000", 1);
    ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    NotifyReady(2);
    EXPECT_EQ(received(), Messages{"READY=1\nSTATUS=COM2: awaiting data"});

    turnAfter(1999);
    EXPECT_EQ(received(), Messages{});
    turnAfter(1);
    EXPECT_EQ(received(), Messages{"WATCHDOG=1\n"});
    turnAfter(1000);
    EXPECT_EQ(received(), Messages{});

    ::setenv("TZ", "UTC", 1);
    ReadingCounts.anReadings[2] = 1;
    ReadingCounts.anLastReading[2] = 1798761600;  // 2027-01-01 00:00:00 UTC
    turnAfter(1000);
    EXPECT_EQ(received(),
              Messages{"WATCHDOG=1\nSTATUS=COM2: last reading 2027-01-01 00:00:00 UTC"});
    ReadingCounts.anLastReading[2] += 1;
    turnAfter(500);  // within the second since the last status
    EXPECT_EQ(received(), Messages{});
    turnAfter(500);
    EXPECT_EQ(received(), Messages{"STATUS=COM2: last reading 2027-01-01 00:00:01 UTC"});

    NotifyStopping(SIGTERM);
    NotifyStopping(SIGTERM);
    EXPECT_EQ(received(), Messages{"STOPPING=1\nSTATUS=COM2: stopping on SIGTERM"});
}

// The watchdog's settings as the service manager may leave them: the pings follow them, and
// what cannot be read gives one warning while READY and the rest go out.
TEST_F(NotifyTest, WatchdogSettingsDecideThePings) {
    struct Case {
        const char* usec;  // WATCHDOG_USEC; null: unset
        const char* pid;   // WATCHDOG_PID; null: unset, "self": this process
        int pings;         // over ten seconds
        bool warns;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, false},     // no watchdog asked for
        {"2000000", nullptr, 10, false},  // every second
        {"2000000", "self", 10, false},
        {"2000000", "1", 0, false},  // another process's watchdog
        {"two seconds", nullptr, 0, true},
        {"2000000", "crv", 0, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string("WATCHDOG_USEC=") + (each.usec ? each.usec : "(unset)") +
                     " WATCHDOG_PID=" + (each.pid ? each.pid : "(unset)"));
        // Each case in a child of its own: the protocol's state lives for the whole run.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (each.usec)
                ::setenv("WATCHDOG_USEC", each.usec, 1);
            if (each.pid) {
                ::setenv("WATCHDOG_PID",
                         std::strcmp(each.pid, "self") == 0 ? std::to_string(::getpid()).c_str()
                                                            : each.pid,
                         1);
            }
            ::testing::internal::CaptureStderr();
            NotifyReady(1);
            for (int i = 0; i < 100; i++) {
                gNowNs += kSecond / 10;
                NotifyLoop();
            }
            std::string err = withoutEventMarks(::testing::internal::GetCapturedStderr());
            bool warned = err.find("; no watchdog pings\n") != std::string::npos &&
                          err.find('\n') == err.size() - 1;
            ::_exit(warned == each.warns ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "warning expected: " << each.warns;
        Messages messages = received();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "READY=1\nSTATUS=COM1: awaiting data");
        int pings = 0;
        for (const std::string& message : messages) {
            pings += message.rfind("WATCHDOG=1\n", 0) == 0;
        }
        EXPECT_EQ(pings, each.pings);
    }
}

// A NOTIFY_SOCKET nobody listens on: one warning, and the later turns neither send nor warn.
TEST_F(NotifyTest, AnUnreachableSocketGivesOneWarning) {
    ::setenv("NOTIFY_SOCKET", (manager_->path() + ".absent").c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::testing::internal::CaptureStderr();
    NotifyReady(1);
    for (int i = 0; i < 20; i++) {
        turnAfter(100);
    }
    NotifyStopping(SIGINT);
    EXPECT_EQ(withoutEventMarks(::testing::internal::GetCapturedStderr()),
              "NOTIFY_SOCKET=" + manager_->path() +
                  ".absent: No such file or directory; the service manager is told nothing more\n");
    EXPECT_EQ(received(), Messages{});
}

}  // namespace

// crv --metrics under hostile clients, against the real crv on the simulated board: while they
// run, every interval still gets its record, a normal scrape is answered within a second and
// the logger's memory hardly grows; it still stops cleanly on Ctrl-C with them connected.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/metrics_run.h"
#include "support/http_client.h"
#include "support/sanitized.h"

namespace {

using support::CrvChild;
using support::TempDir;
using Clock = std::chrono::steady_clock;

constexpr int kWait = 20000;                        // ms
constexpr auto kHostile = std::chrono::seconds(4);  // how long the clients keep at it

const std::string kRequest = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

void closeAll(std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
    fds.clear();
}

// Sends what it can without waiting; gives the bytes taken.
std::size_t sendSome(int fd, const std::string& bytes) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Reads what there is without waiting; false when the peer closed or reset.
bool drain(int fd) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Records of a one-second interval, "YYYY,DDD,HH,MM,SS,...", as seconds of the day.
long secondOf(const std::string& record) {
    return std::stol(record.substr(9, 2)) * 3600 + std::stol(record.substr(12, 2)) * 60 +
           std::stol(record.substr(15, 2));
}

TEST(CrvMetrics, HostileClientsCannotHoldUpTheLogger) {
    TempDir dir;
    const std::string trace = dir.file("board.trace");
    CrvChild child({"--metrics=127.0.0.1:0", "1", "1"},
                   {{"PC_COM1", "board,period=250ms,trace=" + trace}}, dir.path());
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();
    ASSERT_TRUE(child.waitForText("\r\n", kWait));  // a first record
    for (int i = 0; i < 20; ++i) {  // the server's buffers and pools as they are in use
        ASSERT_EQ(support::httpGet(port).status, 200);
    }
    const long rssBefore = support::rssKb(child.pid());
    ASSERT_GT(rssBefore, 0);

    std::atomic<bool> running{true};
    // A list, not a vector: GCC 12 at -O3 misreads a vector of threads grown by emplace_back.
    std::list<std::thread> clients;
    std::vector<int> held;  // connections still open at the Ctrl-C
    std::mutex heldMutex;
    auto hold = [&](int fd) {
        std::lock_guard<std::mutex> guard(heldMutex);
        held.push_back(fd);
    };

    // The hostile clients come from addresses of their own (127.0.0.2 and on), each under its
    // share of the connections, so that the normal scrapes from 127.0.0.1 are not theirs.
    // 200 connections at once, each with a scrape, then kept open idle.
    clients.emplace_back([&] {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) {
            fds.push_back(support::connectLoopback(port, 2 + i % 4));
        }
        for (int fd : fds) {
            if (fd >= 0) {
                sendSome(fd, kRequest);
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                hold(fd);
            }
        }
    });
    // 50 that send their request one byte a second.
    clients.emplace_back([&] {
        std::vector<int> fds;
        for (int i = 0; i < 50; ++i) {
            fds.push_back(support::connectLoopback(port, 6));
        }
        for (std::size_t at = 0; running && at < kRequest.size(); ++at) {
            for (int fd : fds) {
                sendSome(fd, kRequest.substr(at, 1));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int fd : fds) {
            hold(fd);
        }
    });
    // A 1 MB request header, and garbage.
    clients.emplace_back([&] {
        const std::string huge =
            "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n";
        std::string garbage = "\x16\x03\x01";  // as a TLS hello begins
        unsigned seed = 17;
        for (int i = 0; i < 65536; ++i) {
            seed = seed * 1103515245 + 12345;
            garbage += static_cast<char>(seed >> 16);
        }
        while (running) {
            for (const std::string* bytes : {&huge, static_cast<const std::string*>(&garbage)}) {
                const int fd = support::connectLoopback(port, 7);
                std::size_t sent = 0;
                const auto until = Clock::now() + std::chrono::milliseconds(500);
                while (fd >= 0 && sent < bytes->size() && Clock::now() < until) {
                    const std::size_t n = sendSome(fd, bytes->substr(sent, 65536));
                    sent += n;
                    if (n == 0 && !drain(fd)) {
                        break;  // answered and closed
                    }
                }
                if (fd >= 0) {
                    close(fd);
                }
            }
        }
    });
    // One that sends requests and never reads the answers.
    clients.emplace_back([&] {
        const int fd = support::connectLoopback(port, 8);
        int small = 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string requests;
        for (int i = 0; i < 2000; ++i) {
            requests += kRequest;
        }
        std::size_t sent = 0;
        while (running && sent < requests.size()) {
            sent += sendSome(fd, requests.substr(sent));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        hold(fd);
    });
    // Ones that reset the connection while their answers are going out.
    clients.emplace_back([&] {
        std::string requests;
        for (int i = 0; i < 500; ++i) {
            requests += kRequest;
        }
        while (running) {
            const int fd = support::connectLoopback(port, 9);
            if (fd < 0) {
                continue;
            }
            int small = 1024;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sendSome(fd, requests);
            char some[256];
            pollfd item{fd, POLLIN, 0};
            if (poll(&item, 1, 1000) > 0) {
                (void)recv(fd, some, sizeof some, 0);
            }
            const linger reset = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Meanwhile, a normal scrape every 200 ms.
    double slowest = 0;
    long rssMost = rssBefore;
    int scrapes = 0;
    const auto until = Clock::now() + kHostile;
    while (Clock::now() < until) {
        const support::HttpAnswer answer = support::httpGet(port, "/metrics", "GET", 1000);
        EXPECT_EQ(answer.status, 200) << "scrape " << scrapes;
        slowest = std::max(slowest, answer.seconds);
        rssMost = std::max(rssMost, support::rssKb(child.pid()));
        ++scrapes;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    running = false;
    for (std::thread& client : clients) {
        client.join();
    }
    RecordProperty("slowest_scrape_ms", static_cast<int>(slowest * 1000));
    RecordProperty("rss_growth_kb", static_cast<int>(rssMost - rssBefore));
    EXPECT_LT(slowest, 1.0) << "a normal scrape took " << slowest << " s";
#if !defined(__SANITIZE_ADDRESS__)  // its allocator holds freed memory back on purpose
    EXPECT_LT(rssMost - rssBefore, 2048) << "kB; before " << rssBefore;
#endif
    EXPECT_EQ(support::httpGet(port).status, 200);

    // Ctrl-C with the slow senders, the idle connections and the non-reader still connected.
    const auto stopAt = Clock::now();
    child.typeCtrlC();
    const int status = child.finish(kWait);
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    closeAll(held);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
    EXPECT_LT(stopSeconds, 1.0);
    EXPECT_EQ(child.err(), "");
    const std::vector<std::string> events = support::boardTraceEvents(trace);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "dtr off");
    EXPECT_EQ(events.back(), "power off");

    // Four lines a second, a record a second: every second from the first record to the last
    // has its record.
    const std::vector<std::string> records = support::logRecordsIn(dir);
    ASSERT_GE(records.size(), 4u);
    long expected = secondOf(records.front());
    for (const std::string& record : records) {
        EXPECT_EQ(secondOf(record), expected % 86400) << record;
        expected = secondOf(record) + 1;
    }
}

// The first answer's status on each connection (0: none yet), read until `expected` of them
// have one or three seconds have passed.
std::vector<int> firstAnswers(const std::vector<int>& fds, int expected) {
    std::vector<int> statuses(fds.size(), 0);
    int answered = 0;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (answered < expected && Clock::now() < until) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            char head[16] = "";
            if (statuses[i] == 0 && recv(fds[i], head, sizeof head - 1, MSG_DONTWAIT) > 12) {
                statuses[i] = std::atoi(head + 9);
                ++answered;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // and no more than that
    for (std::size_t i = 0; i < fds.size(); ++i) {
        char head[16] = "";
        if (statuses[i] == 0 && recv(fds[i], head, sizeof head - 1, MSG_DONTWAIT) > 12) {
            statuses[i] = std::atoi(head + 9);
        }
    }
    return statuses;
}

TEST(CrvMetrics, TheServerTakesConnectionsUpToItsLimitAndTheNextAsOneCloses) {
    TempDir dir;
    CrvChild child({"--metrics=127.0.0.1:0"}, {{"PC_COM1", "board,period=250ms"}}, dir.path());
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();
    constexpr int kLimit = 512;  // METRICS_MAX_CONNECTIONS
    std::vector<int> fds;
    for (int i = 0; i < kLimit + 20; ++i) {
        // From eight addresses, each under its share; the kernel's backlog takes the rest.
        fds.push_back(support::connectLoopback(port, 2 + i % 8));
        ASSERT_GE(fds.back(), 0) << "connection " << i;
        ASSERT_EQ(sendSome(fds.back(), kRequest), kRequest.size());
    }
    std::vector<int> statuses = firstAnswers(fds, kLimit);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kLimit);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 20) << "left waiting, not served";

    // Ten served ones go: ten waiting ones are taken and answered.
    std::vector<int> waiting;
    int closed = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (statuses[i] == 200 && closed < 10) {
            close(fds[i]);
            fds[i] = -1;
            ++closed;
        } else if (statuses[i] == 0) {
            waiting.push_back(fds[i]);
        }
    }
    statuses = firstAnswers(waiting, 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    // All go: the server takes connections again once it has closed theirs. Under load the
    // library can take until their idle time-out (METRICS_IDLE_SECONDS, 10 s) to close them.
    closeAll(fds);
    const auto closedAt = Clock::now();
    int again = 0;
    while ((again = support::httpGet(port, "/metrics", "GET", 500).status) != 200 &&
           Clock::now() < closedAt + std::chrono::seconds(15)) {
    }
    EXPECT_EQ(again, 200);
    child.typeCtrlC();
    const int status = child.finish(kWait);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
}

// How many of fds the server has closed: a read gives the end or a reset.
int closedByServer(const std::vector<int>& fds) {
    int closed = 0;
    for (int fd : fds) {
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        closed += n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return closed;
}

TEST(CrvMetrics, AHeadTrickledInIsCutAtItsDeadlineAndOneAddressHoldsAQuarter) {
    TempDir dir;
    CrvChild child({"--metrics=127.0.0.1:0"}, {{"PC_COM1", "board,period=250ms"}}, dir.path());
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();

    // One address holds a quarter of the 512 connections; its further ones are closed at once,
    // and the other addresses are served.
    std::vector<int> one;
    for (int i = 0; i < 200; ++i) {
        one.push_back(support::connectLoopback(port, 2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(closedByServer(one), 200 - 128);
    EXPECT_EQ(support::httpGet(port).status, 200);
    closeAll(one);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Every place taken by a head that trickles in, a byte every 2 s, so that no silence lasts
    // the idle limit: each is cut 10 s after it opened, and a scrape waiting in the kernel's
    // queue behind them is served then.
    constexpr int kLimit = 512;  // METRICS_MAX_CONNECTIONS
    std::vector<int> slow;
    for (int i = 0; i < kLimit; ++i) {
        slow.push_back(support::connectLoopback(port, 3 + i % 8));
        ASSERT_GE(slow.back(), 0);
    }
    const auto start = Clock::now();
    support::HttpAnswer waiting;
    std::thread scrape([&] { waiting = support::httpGet(port, "/metrics", "GET", 20000); });
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    int closed = 0;
    for (std::size_t at = 0; Clock::now() < start + std::chrono::seconds(15); ++at) {
        if ((closed = closedByServer(slow)) == kLimit) {
            break;
        }
        for (int fd : slow) {
            sendSome(fd, at < head.size() ? head.substr(at, 1) : "a");
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const double cut = std::chrono::duration<double>(Clock::now() - start).count();
    scrape.join();
    closeAll(slow);
    EXPECT_EQ(closed, kLimit) << "after " << cut << " s";
    EXPECT_GE(cut, 9.0) << "cut before the head's time was up";
    EXPECT_EQ(waiting.status, 200);
    EXPECT_LT(waiting.seconds, 15.0);

    child.typeCtrlC();
    const int status = child.finish(kWait);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
}

TEST(CrvMetrics, ClientsNeverTakeTheDescriptorsOfTheLoggersOwnFiles) {
    constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers refuse a preloaded library";
    }
    if (access(kFakeTime, R_OK) != 0) {
        GTEST_SKIP() << "libfaketime is not installed";
    }
    TempDir dir;
    const support::ChildSetup lowLimit = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    // An interval of 60 s opens the log file for every record; the calendar clock runs 20
    // times as fast (a record every 3 s), the machine's and the server's clocks as they are.
    CrvChild child({"--metrics=127.0.0.1:0", "1", "60"},
                   {{"PC_COM1", "board,period=250ms"},
                    {"LD_PRELOAD", kFakeTime},
                    {"FAKETIME", "+0 x20"},
                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}},
                   dir.path(), lowLimit);
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();
    auto records = [&] {
        std::size_t count = 0;
        for (const std::string& log : dir.filesEndingWith(".log")) {
            const std::string text = support::readFile(dir.file(log));
            count += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        }
        return count;
    };
    ASSERT_TRUE(child.waitFor([&](const std::string&) { return records() >= 1; }, kWait));

    // More connections than the process may open descriptors, from addresses enough that no
    // share stops them, held while the next records open the file.
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
        fds.push_back(support::connectLoopback(port, 2 + i % 16));
        sendSome(fds.back(), "GET /metrics HTTP/1.1\r\n");
    }
    const std::size_t before = records();
    EXPECT_TRUE(child.waitFor([&](const std::string&) { return records() >= before + 2; }, 9000))
        << child.err();
    EXPECT_EQ(child.err().find("Too many open files"), std::string::npos) << child.err();
    closeAll(fds);

    child.typeCtrlC();
    const int status = child.finish(kWait);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << child.err();
}

}  // namespace

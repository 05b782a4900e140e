// The live page's drawings of logs with values no sensor measures and dates far apart, against
// the real crv: each is drawn at once, and crv still stops within its bound while it draws.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <ctime>
#include <fstream>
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

constexpr int kWait = 20000;                                  // ms
constexpr double kPromptSeconds = kSanitized ? 10 : 3;        // for one drawing
constexpr long long kStopBoundMs = kSanitized ? 3000 : 1000;  // from the signal to the end

// A day of records every 30 s, each record's four fields made by values(second of the day).
template <typename Values>
std::string dayLog(int year, int yday, Values values) {
    std::string text;
    for (int t = 0; t < 86400; t += 30) {
        char time[32];
        std::snprintf(time, sizeof time, "%04d,%03d,%02d,%02d,%02d,", year, yday, t / 3600,
                      t / 60 % 60, t % 60);
        text += time + values(t) + "\r\n";
    }
    return text;
}

struct Hostile {
    std::string id;  // YYYYDDD
    std::string log;
};

// More days than the server keeps drawings of, so that asking for them in turn draws each anew.
std::vector<Hostile> hostileDays() {
    const std::string e300 = "1" + std::string(300, '0') + ".00";
    std::vector<Hostile> days;
    for (int back = 3; back < 13; ++back) {
        const std::time_t t = std::time(nullptr) - back * 86400;
        std::tm utc{};
        gmtime_r(&t, &utc);
        const int year = utc.tm_year + 1900;
        char id[16];
        std::snprintf(id, sizeof id, "%04d%03d", year, utc.tm_yday);
        std::string log;
        switch (back % 5) {
            case 0:  // 2^52 and more, rising by a few units
                log = dayLog(year, utc.tm_yday, [](int s) {
                    return std::to_string(5000000000000000LL + s / 30) + ".00,,,";
                });
                break;
            case 1:  // a constant 1e20
                log = dayLog(year, utc.tm_yday,
                             [](int) { return std::string("100000002004087734272.00,,,"); });
                break;
            case 2:  // 1e300 and -1e300
                log = dayLog(year, utc.tm_yday, [&](int) { return e300 + ",-" + e300 + ",,"; });
                break;
            case 3:  // values that are not numbers, as the logger writes them
                log = dayLog(year, utc.tm_yday,
                             [](int) { return std::string("-nan,inf,21.00,-inf"); });
                break;
            default:  // the first and the last day a log can name
                log = "0000,000,00,00,00,1.00,,,\r\n9999,364,23,59,59,2.00,,,\r\n";
                break;
        }
        days.push_back({id, log});
    }
    return days;
}

TEST(CrvPage, HostileLogsAreDrawnPromptlyAndCrvStopsWhileDrawing) {
    TempDir dir;
    ::mkdir(dir.file("logs").c_str(), 0755);
    const std::vector<Hostile> days = hostileDays();
    for (const Hostile& day : days) {
        std::ofstream(dir.file("logs/" + day.id + ".log"), std::ios::binary) << day.log;
    }
    CrvChild child({"--metrics=127.0.0.1:0", "1", "1", "logs/%4.4d%3.3d.log"},
                   {{"PC_COM1", "board,period=100ms"}}, dir.path());
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();

    for (const Hostile& day : days) {
        SCOPED_TRACE(day.id);
        const support::HttpAnswer svg =
            support::httpGet(port, "/plot.svg?day=" + day.id, "GET", kWait);
        ASSERT_EQ(svg.status, 200) << svg.head;
        EXPECT_LT(svg.seconds, kPromptSeconds);
        EXPECT_LT(svg.body.size(), 2000000u);
        EXPECT_NE(svg.body.find("</svg>"), std::string::npos);
    }
    EXPECT_EQ(support::httpGet(port).status, 200) << "the metrics still answer";

    // A client asks for the days in turn, each drawn anew, and the stop signal comes meanwhile.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread client([&] {
        for (std::size_t i = 0; !done; ++i) {
            const std::string path = "/plot.svg?day=" + days[i % days.size()].id;
            if (support::httpGet(port, path, "GET", 2000).status == 200) {
                ++answered;
            }
        }
    });
    for (int waited = 0; answered < 2 * static_cast<int>(days.size()) && waited < kWait;
         waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(answered, 2 * static_cast<int>(days.size()));
    const long long sentAt = support::steadyNowMs();
    child.sendSignal(SIGTERM);
    const int status = child.finish(kWait);
    done = true;
    client.join();
    ASSERT_NE(status, -1) << "crv did not stop";
    EXPECT_LE(child.endedAtMs() - sentAt, kStopBoundMs);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << child.err();
}

}  // namespace

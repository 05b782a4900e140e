// The live page's resources against the real crv on the simulated board, its log files in a
// directory of their own next to a file that must never be served: what is answered, what is
// refused, and a day's drawing following its file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/metrics_run.h"
#include "plot/support/svg_lines.h"
#include "support/http_client.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr char kSecret[] = "not to be served: 7d1c0e";
// A day some days back, in the logger's time (TZ=UTC): its year, day of the year, YYYYDDD.
struct Day {
    int year;
    int yday;
    std::string id;
};
Day daysAgo(int days) {
    const std::time_t t = std::time(nullptr) - days * 86400;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char id[16];
    std::snprintf(id, sizeof id, "%04d%03d", utc.tm_year + 1900, utc.tm_yday);
    return {utc.tm_year + 1900, utc.tm_yday, id};
}

const Day kDay = daysAgo(3);      // a day with a log file the test wrote
const Day kOldDay = daysAgo(40);  // one too, but past the page's 31 days
const Day kNoFileDay = daysAgo(2);

std::string logOf(const Day& day) {
    return "logs/" + day.id + ".log";
}

void appendRecords(const std::string& path, const Day& day, int from, int count) {
    std::ofstream log(path, std::ios::app | std::ios::binary);
    for (int t = from; t < from + count * 30; t += 30) {
        char record[96];
        std::snprintf(record, sizeof record, "%04d,%03d,%02d,%02d,%02d,21.%02d,18.50,,4.25\r\n",
                      day.year, day.yday, t / 3600, t / 60 % 60, t % 60, t / 30 % 100);
        log << record;
    }
}

struct PageRun {
    PageRun()
        : child({"--metrics=127.0.0.1:0", "1", "1", "logs/%4.4d%3.3d.log"},
                {{"PC_COM1", "board,period=100ms"}}, prepared(dir)) {
        port = support::waitForMetricsPort(child);
    }
    static const std::string& prepared(const TempDir& dir) {
        ::mkdir(dir.file("logs").c_str(), 0755);
        std::ofstream(dir.file("secret.txt")) << kSecret << "\n";
        std::ofstream(dir.file("logs/secret.txt")) << kSecret << "\n";
        appendRecords(dir.file(logOf(kDay)), kDay, 36000, 20);
        appendRecords(dir.file(logOf(kOldDay)), kOldDay, 36000, 20);
        return dir.path();
    }
    TempDir dir;
    CrvChild child;
    int port = 0;
};

TEST(CrvPage, RequestsThatNameNoDayOrAnotherFileOrMethodFail) {
    PageRun run;
    ASSERT_GT(run.port, 0) << run.child.out() << run.child.err();
    struct Case {
        const char* method;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"GET", "/plot.svg?day=../../etc/passwd", 404},
        {"GET", "/plot.svg?day=../secret.txt", 404},
        {"GET", "/plot.svg?day=secret.txt", 404},
        {"GET", "/plot.svg?day=2026", 404},
        {"GET", "/plot.svg?day=" + kNoFileDay.id, 404},
        {"GET", "/plot.svg?day=2026366", 404},
        {"GET", std::string("/plot.svg?day=%2B") + kDay.id.substr(1), 404},
        {"GET", "/plot.svg?day=" + kDay.id + "%00", 404},
        {"GET", "/plot.svg?day=" + kDay.id + "0", 404},
        {"GET", "/plot.svg?day=" + kDay.id + "&day=" + kDay.id, 404},
        {"GET", "/plot.svg?day=" + kDay.id + "&file=../secret.txt", 404},
        {"GET", "/plot.svg?day=" + kDay.id + "&n=x", 404},
        {"GET", "/plot.svg?day=" + kDay.id + "&size=wide", 404},
        {"GET", "/plot.svg", 404},
        {"GET", "/day", 404},
        {"GET", "/day?day=" + kNoFileDay.id, 404},
        {"GET", "/day?day=../secret.txt", 404},
        {"GET", "/day?day=" + kDay.id + "&size=narrow", 404},
        {"GET", "/secret.txt", 404},
        {"GET", std::string("/") + logOf(kDay), 404},
        {"GET", "/../secret.txt", 404},
        {"GET", "/readings.json/../secret.txt", 404},
        // A request head longer than the server's 4 kB gets the HTTP library's own refusal.
        {"GET", std::string("/plot.svg?day=") + std::string(10240, '1'), 414},
        {"POST", "/", 405},
        {"POST", "/plot.svg?day=" + kDay.id, 405},
        {"PUT", "/readings.json", 405},
        {"DELETE", "/", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 60));
        const support::HttpAnswer answer = support::httpGet(run.port, c.path, c.method);
        EXPECT_EQ(answer.status, c.status) << answer.head;
        EXPECT_EQ(answer.body.find(kSecret), std::string::npos);
        if (answer.status != 414) {
            EXPECT_EQ(support::headerOf(answer, "Content-Security-Policy"),
                      "default-src 'none'; frame-ancestors 'none'");
        }
    }

    // What is served: the page, its JSON, the day that has a file; GET and HEAD alike.
    const support::HttpAnswer page = support::httpGet(run.port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<a href=\"/day?day=" + kDay.id + "\">"), std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("day=" + kOldDay.id), std::string::npos)
        << "only days of the last 31 are linked";
    EXPECT_EQ(support::httpGet(run.port, "/plot.svg?day=" + kOldDay.id).status, 200);
    const std::string policy = support::headerOf(page, "Content-Security-Policy");
    EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'nonce-", 0), 0u) << policy;
    EXPECT_NE(support::httpGet(run.port, "/").head, page.head) << "a fresh nonce every time";
    EXPECT_EQ(support::headerOf(support::httpGet(run.port, "/readings.json"), "Content-Type"),
              "application/json");
    const support::HttpAnswer svg = support::httpGet(run.port, "/plot.svg?day=" + kDay.id);
    ASSERT_EQ(svg.status, 200) << svg.head;
    EXPECT_EQ(support::headerOf(svg, "Content-Type"), "image/svg+xml");
    EXPECT_EQ(support::headerOf(svg, "Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    const support::HttpAnswer head = support::httpGet(run.port, "/plot.svg?day=" + kDay.id, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(support::headerOf(head, "Content-Length"), std::to_string(svg.body.size()));
    const support::HttpAnswer narrow =
        support::httpGet(run.port, "/plot.svg?day=" + kDay.id + "&size=narrow");
    EXPECT_EQ(narrow.status, 200);
    EXPECT_NE(narrow.body.find("width=\"440px\""), std::string::npos) << narrow.body.substr(0, 300);

    // A day's page: its drawing, the nearest days before and after that have a file (today's
    // the logger writes), the way back.
    struct stat today {};
    ASSERT_TRUE(run.child.waitFor(
        [&](const std::string&) {
            return ::stat(run.dir.file(logOf(daysAgo(0))).c_str(), &today) == 0;
        },
        20000));
    const support::HttpAnswer day = support::httpGet(run.port, "/day?day=" + kDay.id);
    ASSERT_EQ(day.status, 200) << day.head;
    EXPECT_NE(day.body.find("src=\"/plot.svg?day=" + kDay.id + "\""), std::string::npos);
    EXPECT_NE(day.body.find("id=\"previous\" href=\"/day?day=" + kOldDay.id + "\""),
              std::string::npos)
        << day.body;
    EXPECT_NE(day.body.find("id=\"next\" href=\"/day?day=" + daysAgo(0).id + "\""),
              std::string::npos)
        << day.body;
    EXPECT_NE(day.body.find("id=\"back\" href=\"/\""), std::string::npos);
    const support::HttpAnswer oldest = support::httpGet(run.port, "/day?day=" + kOldDay.id);
    EXPECT_NE(oldest.body.find("<span id=\"previous\">"), std::string::npos) << "none before";

    // The drawing follows its file: records appended are drawn at the next request, and the
    // page's number argument asks for the same drawing.
    support::SvgLines lines = support::svgLines(svg.body);
    ASSERT_EQ(lines.pieces[0].size(), 1u);
    EXPECT_EQ(lines.pieces[0][0], 20);
    EXPECT_EQ(lines.paths[2], 0) << "DS3 has no value that day";
    appendRecords(run.dir.file(logOf(kDay)), kDay, 36600, 5);
    const support::HttpAnswer grown =
        support::httpGet(run.port, "/plot.svg?day=" + kDay.id + "&n=7");
    ASSERT_EQ(grown.status, 200);
    lines = support::svgLines(grown.body);
    ASSERT_EQ(lines.pieces[0].size(), 1u);
    EXPECT_EQ(lines.pieces[0][0], 25);
    EXPECT_EQ(support::httpGet(run.port, "/plot.svg?day=" + kDay.id).body, grown.body);

    run.child.typeCtrlC();
    EXPECT_NE(run.child.finish(20000), -1);
}

// Connections that ask for a drawing and read nothing of it; their sockets.
std::vector<int> nonReaders(int port, const std::string& path, int count) {
    std::vector<int> fds;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        const int fd = support::connectLoopback(port, 2 + i % 8);
        EXPECT_GE(fd, 0);
        int small = 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // answered, as far as they go
    return fds;
}

TEST(CrvPage, AnswersThatAreNotReadShareTheDaysDrawingAndWhatIsHeldIsBounded) {
    TempDir dir;
    ::mkdir(dir.file("logs").c_str(), 0755);
    {  // a day with a record every second: a drawing of some 16 MB
        std::string records;
        for (int t = 0; t < 86400; ++t) {
            char record[96];
            std::snprintf(record, sizeof record, "%04d,%03d,%02d,%02d,%02d,%.2f,18.50,,4.25\r\n",
                          kDay.year, kDay.yday, t / 3600, t / 60 % 60, t % 60, 20 + t % 100 / 50.0);
            records += record;
        }
        std::ofstream(dir.file(logOf(kDay)), std::ios::binary) << records;
    }
    CrvChild child({"--metrics=127.0.0.1:0", "1", "1", "logs/%4.4d%3.3d.log"},
                   {{"PC_COM1", "board,period=100ms"}}, dir.path());
    const int port = support::waitForMetricsPort(child);
    ASSERT_GT(port, 0) << child.out() << child.err();
    const std::string path = "/plot.svg?day=" + kDay.id;
    const support::HttpAnswer drawing = support::httpGet(port, path, "GET", 20000);
    ASSERT_EQ(drawing.status, 200);
    const long size = static_cast<long>(drawing.body.size());
    ASSERT_GT(size, 8 << 20);

    // 40 answers of the drawing that nobody reads share it.
    const long before = support::rssKb(child.pid());
    std::vector<int> held = nonReaders(port, path, 40);
    const long growth = support::rssKb(child.pid()) - before;
    RecordProperty("rss_growth_kb_40_answers", static_cast<int>(growth));
#if !defined(__SANITIZE_ADDRESS__)  // its allocator holds freed memory back on purpose
    EXPECT_LT(growth, 8192) << "kB for 40 answers of a drawing of " << size << " bytes";
#endif

    // Each record appended makes a new drawing, and the answers going out keep the old ones:
    // once they hold the drawings' bound (64 MB), the next drawing is refused with 503.
    int busyAt = 0;
    for (int version = 1; version <= 6 && busyAt == 0; ++version) {
        appendRecords(dir.file(logOf(kDay)), kDay, 86399, 1);
        const std::vector<int> more = nonReaders(port, path, 4);
        held.insert(held.end(), more.begin(), more.end());
        const support::HttpAnswer answer = support::httpGet(port, path, "HEAD", 20000);
        if (answer.status == 503) {
            busyAt = version;
            EXPECT_EQ(support::headerOf(answer, "Retry-After"), "10");
        } else {
            EXPECT_EQ(answer.status, 200);
        }
    }
    EXPECT_GE(busyAt, 2) << "64 MB hold several such drawings";
    EXPECT_NE(busyAt, 0) << "never refused";
#if !defined(__SANITIZE_ADDRESS__)  // the bound, and what making the drawings took
    EXPECT_LT(support::rssKb(child.pid()) - before, (64 << 10) + 4 * size / 1024);
#endif
    for (int fd : held) {
        close(fd);
    }
    // Their answers gone, the drawing is answered again.
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((status = support::httpGet(port, path, "HEAD", 5000).status) != 200 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(status, 200);
    child.typeCtrlC();
    EXPECT_NE(child.finish(20000), -1);
}

}  // namespace

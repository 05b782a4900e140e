// The times in the table and the log: local time through the nights daylight saving time
// begins and ends (the calendar clock faked with libfaketime, one step per reading), and the
// time of a reading taken when its line has arrived, not when the program began to wait for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "e2e/support/pty_pair.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms
constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The records of a log file, without their line ends.
std::vector<std::string> recordsOf(const std::string& log) {
    std::vector<std::string> records;
    std::size_t at = 0;
    for (std::size_t end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        records.push_back(log.substr(at, end - at));
    }
    return records;
}

// "HH:MM" of a record "YYYY,DDD,HH,MM,SS,...".
std::string clockOf(const std::string& record) {
    return record.substr(9, 2) + ":" + record.substr(12, 2);
}

// Half-hour steps through a local day: every hour from 0 to 23, each given as often as the
// day has it (hour 2 missing on the day summer time begins, twice on the day it ends).
std::vector<std::string> halfHours(int nHourTwoTimes) {
    std::vector<std::string> clocks;
    for (int hour = 0; hour < 24; ++hour) {
        for (int times = 0; times < (hour == 2 ? nHourTwoTimes : 1); ++times) {
            for (const char* minute : {"00", "30"}) {
                char text[8];
                std::snprintf(text, sizeof text, "%02d:%s", hour, minute);
                clocks.push_back(text);
            }
        }
    }
    return clocks;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Every time() of the program's moves the faked calendar clock on by half an hour: one reading
// line (and the version line) is one step. The program is run from 23:00 local time on the
// evening before a change until its records reach the day after.
TEST(CrvTime, RecordsFollowLocalTimeThroughBothDaylightSavingChanges) {
    if (sanitized()) {
        GTEST_SKIP() << "the sanitizers refuse a preloaded library";
    }
    struct stat info;
    if (stat(kFakeTimeLibrary, &info) != 0) {
        GTEST_SKIP() << "libfaketime is not installed";
    }
    const struct {
        const char* pName;
        const char* pStart;        // local time, Europe/Berlin
        const char* pDayLog;       // the day of the change
        const char* pDayAfterLog;  // the day after
        int nHourTwoTimes;
        std::size_t nRecords;  // on the day of the change: two an hour
    } kCases[] = {
        {"summer time begins: 23 hours", "2026-03-28 23:00:00", "2026087.log", "2026088.log", 0,
         46},
        {"summer time ends: 25 hours", "2026-10-24 23:00:00", "2026297.log", "2026298.log", 2, 50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pName);
        // Under a heavy parallel load the preloaded library now and then does not take hold
        // (the program's threads reach the clock while it is still setting up), and the run
        // logs today's real date. Such a run says nothing about the program: it is recognised
        // by its first log file being named after a later day than the faked ones, and made again,
        // up to three times.
        std::unique_ptr<TempDir> dir;
        for (int attempt = 1;; ++attempt) {
            dir = std::make_unique<TempDir>();
            CrvChild child({"1", "1"},
                           {{"PC_COM1", "board,period=50ms,form=short"},
                            {"TZ", "Europe/Berlin"},
                            {"LD_PRELOAD", kFakeTimeLibrary},
                            {"FAKETIME", std::string("@") + c.pStart + " i1800"},
                            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}},
                           dir->path());
            ASSERT_TRUE(child.waitFor(
                [&](const std::string&) { return !dir->filesEndingWith(".log").empty(); }, kWait))
                << child.out() << child.err();
            const std::string first = dir->filesEndingWith(".log").front();
            // The faked run starts the evening before the change; the real date is later.
            const bool faked = first <= std::string(c.pDayAfterLog);
            if (faked) {
                ASSERT_TRUE(child.waitFor(
                    [&](const std::string&) {
                        return recordsOf(support::readFile(dir->file(c.pDayAfterLog))).size() >= 2;
                    },
                    kWait))
                    << child.out() << child.err();
            }
            child.typeCtrlC();
            ASSERT_NE(child.finish(kWait), -1);
            if (faked) {
                break;
            }
            ASSERT_LT(attempt, 3) << "the faked clock did not take hold in three runs: " << first;
        }

        const std::vector<std::string> records = recordsOf(support::readFile(dir->file(c.pDayLog)));
        ASSERT_EQ(records.size(), c.nRecords);
        const std::vector<std::string> expected = halfHours(c.nHourTwoTimes);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].substr(0, 9),
                      std::string(c.pDayLog, 4) + "," + std::string(c.pDayLog + 4, 3) + ",")
                << records[i];
            EXPECT_EQ(clockOf(records[i]), expected[i]) << "record " << i;
        }
        // The day after begins at midnight, in a file of its own.
        EXPECT_EQ(clockOf(recordsOf(support::readFile(dir->file(c.pDayAfterLog))).front()),
                  "00:00");
    }
}

// The board sends the start of a reading line, then nothing for 2.5 s, then the rest: the row
// and the record carry the time the line was complete.
TEST(CrvTime, AReadingIsTimedWhenItsLineHasArrived) {
    TempDir dir;
    support::Pty pty = support::openPty();
    CrvChild child({"1", "1"}, {{"PC_COM1", pty.slave}}, dir.path());
    ASSERT_TRUE(child.waitForText("Awaiting data", kWait)) << child.err();
    auto send = [&](const std::string& text) {
        ASSERT_EQ(::write(pty.master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    send("R 2.1\r\n");
    ASSERT_TRUE(child.waitForText("|   DS4  |", kWait)) << child.out();
    send("1 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::time_t complete = std::time(nullptr);
    send("0.50\r\n");
    ASSERT_TRUE(child.waitForText("|\r\n", kWait)) << child.out();
    child.typeCtrlC();
    ASSERT_NE(child.finish(kWait), -1);

    const std::vector<std::string> logs = dir.filesEndingWith(".log");
    ASSERT_EQ(logs.size(), 1u);
    const std::vector<std::string> records = recordsOf(support::readFile(dir.file(logs[0])));
    ASSERT_EQ(records.size(), 1u);
    std::tm utc;
    gmtime_r(&complete, &utc);
    const int nSecondOfDay = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    const std::string& r = records[0];
    int nRecorded = std::stoi(r.substr(9, 2)) * 3600 + std::stoi(r.substr(12, 2)) * 60 +
                    std::stoi(r.substr(15, 2));
    if (nRecorded < nSecondOfDay - 12 * 3600) {
        nRecorded += 24 * 3600;  // recorded just after midnight
    }
    // No earlier than the line was complete, and soon after (seconds are whole, the machine
    // may be busy; a time taken before the line was read would be 2.5 s early).
    EXPECT_GE(nRecorded, nSecondOfDay) << r;
    EXPECT_LE(nRecorded, nSecondOfDay + 2) << r;
    EXPECT_NE(r.find(",20.50,"), std::string::npos) << r;
    ::close(pty.master);
}

}  // namespace

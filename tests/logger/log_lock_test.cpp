// One logger per log file: the lock file beside the day's file, held by another process (here
// a descriptor of the test's own: flock locks belong to an open file, not to a process), kept
// across the closes of long intervals and let go with the day.
#include "logger/log_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logger/readings.h"

namespace {

const LOCALTIME kDay355 = {2026, 355, 14, 3, 30};
const LOCALTIME kDay356 = {2026, 356, 0, 0, 5};

std::string ReadFile(const std::string& sName) {
    std::ifstream File(sName, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

class LogLockTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        snprintf(szDir, sizeof szDir, "%scorvane-lock-XXXXXX", testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(szDir), nullptr);
        ASSERT_EQ(chdir(szDir), 0);
        InitReadings();
        nRecordingInterval = 1;
    }
    void TearDown() override {
        CloseLogFile();
        if (nHeld >= 0) {
            close(nHeld);
        }
        ASSERT_EQ(chdir("/"), 0);
        std::error_code Error;
        std::filesystem::remove_all(szDir, Error);
    }
    // Another logger's hold on a lock file: 0 when taken, else errno.
    int hold(const char* pszLock, const char* pszPid) {
        nHeld = open(pszLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (nHeld < 0 || flock(nHeld, LOCK_EX | LOCK_NB) != 0) {
            return errno;
        }
        EXPECT_EQ(write(nHeld, pszPid, strlen(pszPid)), (ssize_t)strlen(pszPid));
        return 0;
    }
    // Whether a lock file is free to take now (and then lets it go again).
    static bool free(const char* pszLock) {
        int nFd = open(pszLock, O_RDWR | O_CLOEXEC);
        bool bFree = nFd >= 0 && flock(nFd, LOCK_EX | LOCK_NB) == 0;
        if (nFd >= 0) {
            close(nFd);
        }
        return bFree;
    }
    char szDir[PATH_MAX];
    int nHeld = -1;
};

TEST_F(LogLockTest, AFileAnotherLoggerHoldsEndsTheRunWhereItWouldFirstWrite) {
    ASSERT_EQ(hold(".2026355.log.lock", "4242\n"), 0);
    EXPECT_EXIT(WriteRecord(&kDay355), testing::ExitedWithCode(1),
                "^2026355.log: in use by another logger \\(pid 4242\\)\n$");
    EXPECT_FALSE(std::filesystem::exists("2026355.log")) << "not even made";

    // At a day change: the day before keeps its whole records.
    close(nHeld);
    WriteRecord(&kDay355);
    ASSERT_EQ(ReadFile("2026355.log"), "2026,355,14,03,30,,,,\r\n");
    ASSERT_EQ(hold(".2026356.log.lock", "77\n"), 0);
    EXPECT_EXIT(WriteRecord(&kDay356), testing::ExitedWithCode(1),
                "^2026356.log: in use by another logger \\(pid 77\\)\n$");
    EXPECT_EQ(ReadFile("2026355.log"), "2026,355,14,03,30,,,,\r\n");
}

TEST_F(LogLockTest, TheLockOutlastsTheClosesOfLongIntervalsAndGoesWithTheDay) {
    nRecordingInterval = 60;
    WriteRecord(&kDay355);
    ASSERT_EQ(LogState.pFile, nullptr) << "closed after the record";
    EXPECT_FALSE(free(".2026355.log.lock"));
    EXPECT_EQ(ReadFile(".2026355.log.lock"), std::to_string(getpid()) + "\n");
    WriteRecord(&kDay355);
    EXPECT_FALSE(free(".2026355.log.lock"));

    WriteRecord(&kDay356);
    EXPECT_TRUE(free(".2026355.log.lock")) << "the day before is let go";
    EXPECT_FALSE(free(".2026356.log.lock"));
    CloseLogFile();
    EXPECT_TRUE(free(".2026356.log.lock")) << "and the day's at the stop";
}

}  // namespace

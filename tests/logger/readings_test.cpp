// The line handling: console output and log files compared byte for byte, in a fresh temporary
// directory per test. Local time is taken as UTC of the calendar time, so that tests name a
// moment once.
#include "logger/readings.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/event_lines.h"

namespace {

// The test's directory; removed at exit as well, for the child of a death test that ends
// through exit(1) before the fixture can tidy up.
char szTempDir[PATH_MAX];

void RemoveTempDir() {
    if (szTempDir[0] != '\0') {
        std::error_code Error;
        std::filesystem::remove_all(szTempDir, Error);
        szTempDir[0] = '\0';
    }
}

time_t At(int nYear, int nYearDay, int nHour, int nMinute, int nSecond) {
    struct tm Tm = {};
    Tm.tm_year = nYear - 1900;
    Tm.tm_mday = nYearDay + 1;  // normalised by timegm across the months
    Tm.tm_hour = nHour;
    Tm.tm_min = nMinute;
    Tm.tm_sec = nSecond;
    return timegm(&Tm);
}

void Feed(const char* pszLine, time_t nTime) {
    struct tm Tm;
    gmtime_r(&nTime, &Tm);
    LOCALTIME Time = {Tm.tm_year + 1900, Tm.tm_yday, Tm.tm_hour, Tm.tm_min, Tm.tm_sec};
    HandleLine(pszLine, nTime, &Time);
}

// A table row as the console shows it: cells given as value text, "" for an empty cell.
std::string Row(const char* pszTime, const char* c1, const char* c2, const char* c3,
                const char* c4) {
    std::string s = std::string(11, ' ') + "| " + pszTime + " |";
    for (const char* pszCell : {c1, c2, c3, c4}) {
        char szCell[32];
        snprintf(szCell, sizeof szCell, *pszCell ? " %6s |" : "        |", pszCell);
        s += szCell;
    }
    return s + "\r";
}

std::string ReadFile(const char* pszName) {
    std::ifstream File(pszName, std::ios::binary);
    std::ostringstream Text;
    Text << File.rdbuf();
    return Text.str();
}

bool Exists(const char* pszName) {
    struct stat St;
    return lstat(pszName, &St) == 0;
}

// Whether this process has a file of that name open.
bool IsOpen(const char* pszName) {
    std::string sTarget = std::filesystem::absolute(pszName).string();
    for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code Error;
        if (std::filesystem::read_symlink(Entry.path(), Error).string() == sTarget) {
            return true;
        }
    }
    return false;
}

const std::string kHeader =
    "           +-------------------+--------+--------+--------+--------+\n"
    "           | Year-Day Time     |   DS1  |   DS2  |   DS3  |   DS4  |\n"
    "           +-------------------+--------+--------+--------+--------+\n";

class ReadingsTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        static bool bRegistered = false;
        if (!bRegistered) {
            atexit(RemoveTempDir);
            bRegistered = true;
        }
        snprintf(szTempDir, sizeof szTempDir, "%scorvane-readings-XXXXXX",
                 testing::TempDir().c_str());
        ASSERT_NE(mkdtemp(szTempDir), nullptr);
        ASSERT_EQ(chdir(szTempDir), 0);
        InitReadings();
    }
    void TearDown() override {
        CloseLogFile();
        ASSERT_EQ(chdir("/"), 0);
        RemoveTempDir();
    }
};

TEST_F(ReadingsTest, FirstReadingPrintsRowAndWritesRecord) {
    testing::internal::CaptureStdout();
    Feed("1 23.5", At(2001, 96, 12, 34, 56));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "           | 2001-096 12:34:56 |  23.50 |        |        |        |\r\n");
    EXPECT_EQ(ReadFile("2001096.log"), "2001,096,12,34,56,23.50,,,\r\n");
}

TEST_F(ReadingsTest, VersionLinePrintsMessageAndHeaderEachTime) {
    static const struct {
        const char* pszLine;
        const char* pszVersion;
    } aCases[] = {
        {"R 1.3", "1.3"},       {"R", ""}, {"R1", ""}, {"Rx2.0 beta", "2.0 beta"},
        {"R 1 23.5", "1 23.5"},  // 'R' decides before anything else
    };
    for (const auto& Case : aCases) {
        testing::internal::CaptureStdout();
        Feed(Case.pszLine, At(2001, 96, 12, 0, 0));
        Feed(Case.pszLine, At(2001, 96, 12, 0, 1));
        std::string sOnce =
            std::string("Microcontroller reports version ") + Case.pszVersion + "\n\n" + kHeader;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), sOnce + sOnce) << Case.pszLine;
    }
    for (const SENSOR& Sensor : Sensors) {
        EXPECT_EQ(Sensor.nShowCount, 0);
    }
    EXPECT_FALSE(LogState.bHaveInterval);
}

// The version text goes to the operator's terminal: no control character of the board's gets
// there to be obeyed, and printable UTF-8 still shows as it came.
TEST_F(ReadingsTest, TheBoardsControlCharactersNeverReachTheConsole) {
    static const struct {
        const char* pszLine;
        const char* pszShown;
    } aCases[] = {
        {"R 2.1\x1b]0;owned\x07", "2.1?]0;owned?"},                            // the window's title
        {"R \x1b[2J\x1b[H2.1", "?[2J?[H2.1"},                                  // a screen clear
        {"R \x1b]52;c;ZWNobyBvd25lZA==\x1b\\", "?]52;c;ZWNobyBvd25lZA==?\\"},  // the clipboard
        {"R 2.1\rfake\t\x7f\b", "2.1?fake???"},                                // C0 and DEL
        {"R \xc2\x9b"
         "2J \x9b"
         "2J",
         "?2J ?2J"},                                                     // C1 CSI, in UTF-8 and raw
        {"R Z\xc3\xbcrich \xe2\x82\xac", "Z\xc3\xbcrich \xe2\x82\xac"},  // printable UTF-8
        {"R Z\xfcrich \xc0\xaf \xed\xa0\x80 \xe2\x82", "Z?rich ?? ??? ??"},  // malformed
    };
    for (const auto& Case : aCases) {
        testing::internal::CaptureStdout();
        Feed(Case.pszLine, At(2001, 96, 12, 0, 0));
        EXPECT_EQ(
            testing::internal::GetCapturedStdout(),
            std::string("Microcontroller reports version ") + Case.pszShown + "\n\n" + kHeader)
            << Case.pszLine + 2;
    }
}

// Which lines are readings, and where their value is taken from. Lines that are no reading
// print nothing, write nothing and leave the sensor table as it was.
TEST_F(ReadingsTest, LineClassification) {
    static const struct {
        const char* pszLine;
        int nSensor;  // 1 to 4, or 0 for an ignored line
        float fValue;
        const char* pszCell;
    } aCases[] = {
        {"1 23.5", 1, 23.5f, "23.50"},
        {"4 -1.25", 4, -1.25f, "-1.25"},
        {"2   7", 2, 7.0f, "7.00"},                  // blanks before the number are skipped
        {"3 21.5C", 3, 21.5f, "21.50"},              // text after the number is ignored
        {"1 12345.75", 1, 12345.75f, "12345.75"},    // 10 characters: value at index 2
        {"2 abcdefghijk19.25", 2, 19.25f, "19.25"},  // 11 characters or more: value at index 13
        {"3 ABCDEFGHIJK 8.5 more", 3, 8.5f, "8.50"},
        {"0 20.0", 0, 0},
        {"5 20.0", 0, 0},
        {"12 20.0", 0, 0},
        {"01 20.0", 0, 0},  // the number is 1, but the second character is no blank
        {"1x20.0", 0, 0},
        {"1\t20.0", 0, 0},
        {"r 1.3", 0, 0},  // only an upper-case 'R' is a version line
        {" 1 20.0", 0, 0},
        {"", 0, 0},
        {"1", 0, 0},
        {"1 ", 0, 0},  // no number at the value position
        {"1 ERR", 0, 0},
        {"1 123456.75", 0, 0},    // 11 characters: index 13 lies past the end
        {"1 20.0 extra", 0, 0},   // 12 characters: the number is in the skipped part
        {"1 abcdefghijk", 0, 0},  // 13 characters: nothing at index 13
        {"1 abcdefghijkX", 0, 0},
        {"99999999999999999999999 1", 0, 0},
    };
    for (const auto& Case : aCases) {
        InitReadings();
        Sensors[1].fValue = 42.0f;  // a value from before, to show that ignored lines keep it
        testing::internal::CaptureStdout();
        Feed(Case.pszLine, At(2001, 96, 12, 34, 56));
        std::string sOut = testing::internal::GetCapturedStdout();
        for (int i = 0; i < READINGS_SENSORS; i++) {
            bool bRead = i == Case.nSensor - 1;
            EXPECT_EQ(Sensors[i].nShowCount, bRead ? READINGS_SHOW_ROWS - 1 : 0)
                << "'" << Case.pszLine << "' DS" << i + 1;
            EXPECT_EQ(Sensors[i].fValue, bRead    ? Case.fValue
                                         : i == 1 ? 42.0f
                                                  : 0.0f)
                << "'" << Case.pszLine << "' DS" << i + 1;
        }
        if (Case.nSensor == 0) {
            EXPECT_EQ(sOut, "") << "'" << Case.pszLine << "'";
            EXPECT_FALSE(Exists("2001096.log")) << "'" << Case.pszLine << "'";
        } else {
            const char* apszCells[READINGS_SENSORS] = {"", "", "", ""};
            apszCells[Case.nSensor - 1] = Case.pszCell;
            EXPECT_EQ(sOut, Row("2001-096 12:34:56", apszCells[0], apszCells[1], apszCells[2],
                                apszCells[3]) +
                                "\n")
                << "'" << Case.pszLine << "'";
            EXPECT_TRUE(Exists("2001096.log")) << "'" << Case.pszLine << "'";
        }
        CloseLogFile();
        unlink("2001096.log");
    }
}

// One reading of DS1 followed by DS2 only: DS1 is shown in five rows and written in four
// records (a record follows its row, which has already used up one showing).
TEST_F(ReadingsTest, ShowCountsLimitRowsAndRecords) {
    nRecordingInterval = 1;
    testing::internal::CaptureStdout();
    Feed("1 10.0", At(2001, 96, 8, 0, 0));
    Feed("2 20.5", At(2001, 96, 8, 0, 1));
    Feed("2 21.0", At(2001, 96, 8, 0, 2));
    Feed("ERR", At(2001, 96, 8, 0, 3));  // ignored lines use up nothing
    Feed("R 1.3", At(2001, 96, 8, 0, 3));
    Feed("2 21.5", At(2001, 96, 8, 0, 4));
    Feed("2 22.0", At(2001, 96, 8, 0, 5));
    Feed("2 22.5", At(2001, 96, 8, 0, 6));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Row("2001-096 08:00:00", "10.00", "", "", "") + "\n" +
                  Row("2001-096 08:00:01", "10.00", "20.50", "", "") + "\n" +
                  Row("2001-096 08:00:02", "10.00", "21.00", "", "") + "\n" +
                  "Microcontroller reports version 1.3\n\n" + kHeader +
                  Row("2001-096 08:00:04", "10.00", "21.50", "", "") + "\n" +
                  Row("2001-096 08:00:05", "10.00", "22.00", "", "") + "\n" +
                  Row("2001-096 08:00:06", "", "22.50", "", "") + "\n");
    EXPECT_EQ(ReadFile("2001096.log"),
              "2001,096,08,00,00,10.00,,,\r\n"
              "2001,096,08,00,01,10.00,20.50,,\r\n"
              "2001,096,08,00,02,10.00,21.00,,\r\n"
              "2001,096,08,00,04,10.00,21.50,,\r\n"
              "2001,096,08,00,05,,22.00,,\r\n"
              "2001,096,08,00,06,,22.50,,\r\n");
}

TEST_F(ReadingsTest, FourSensorsInTurnAreAllWrittenOnceEachHasReported) {
    nRecordingInterval = 1;
    const char* apszLines[] = {"1 1.0", "2 2.0", "3 3.0", "4 4.0", "1 1.5", "2 2.5", "3 3.5"};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 7; i++) {
        Feed(apszLines[i], At(2001, 96, 9, 0, i));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadFile("2001096.log"),
              "2001,096,09,00,00,1.00,,,\r\n"
              "2001,096,09,00,01,1.00,2.00,,\r\n"
              "2001,096,09,00,02,1.00,2.00,3.00,\r\n"
              "2001,096,09,00,03,1.00,2.00,3.00,4.00\r\n"
              "2001,096,09,00,04,1.50,2.00,3.00,4.00\r\n"
              "2001,096,09,00,05,1.50,2.50,3.00,4.00\r\n"
              "2001,096,09,00,06,1.50,2.50,3.50,4.00\r\n");
}

TEST_F(ReadingsTest, FirstReadingWritesWhateverTheClockSays) {
    testing::internal::CaptureStdout();
    Feed("3 -0.5", 0);  // interval number 0, as an unset previous number would read
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Row("1970-000 00:00:00", "", "", "-0.50", "") + "\n");
    EXPECT_EQ(ReadFile("1970000.log"), "1970,000,00,00,00,,,-0.50,\r\n");
}

// Intervals are counted from the epoch: 12:00:00 to 12:00:29 is one interval of 30 seconds.
TEST_F(ReadingsTest, SecondReadingInAnIntervalOverwritesTheRowAndWritesNothing) {
    testing::internal::CaptureStdout();
    Feed("1 20.0", At(2001, 96, 12, 0, 0));
    Feed("2 21.0", At(2001, 96, 12, 0, 29));
    Feed("1 20.25", At(2001, 96, 12, 0, 30));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Row("2001-096 12:00:00", "20.00", "", "", "") + "\n" +
                  Row("2001-096 12:00:29", "20.00", "21.00", "", "") +
                  Row("2001-096 12:00:30", "20.25", "21.00", "", "") + "\n");
    EXPECT_EQ(ReadFile("2001096.log"),
              "2001,096,12,00,00,20.00,,,\r\n"
              "2001,096,12,00,30,20.25,21.00,,\r\n");
}

// Resetting the readings and closing the log file are apart: InitReadings forgets the values
// and the interval and leaves the file open, so the same interval is written again into it;
// CloseLogFile closes the file and leaves the readings alone.
TEST_F(ReadingsTest, InitReadingsKeepsTheFileAndCloseLogFileKeepsTheReadings) {
    testing::internal::CaptureStdout();
    Feed("1 20.0", At(2001, 96, 12, 0, 0));
    InitReadings();
    EXPECT_EQ(Sensors[0].fValue, 0.0f);
    EXPECT_EQ(Sensors[0].nShowCount, 0);
    EXPECT_TRUE(IsOpen("2001096.log"));
    Feed("2 21.0", At(2001, 96, 12, 0, 10));
    CloseLogFile();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(IsOpen("2001096.log"));
    EXPECT_EQ(LogState.pFile, nullptr);
    EXPECT_EQ(Sensors[1].fValue, 21.0f);
    EXPECT_EQ(Sensors[1].nShowCount, READINGS_SHOW_ROWS - 1);
    CloseLogFile();  // nothing open: nothing to do
    EXPECT_EQ(ReadFile("2001096.log"),
              "2001,096,12,00,00,20.00,,,\r\n2001,096,12,00,10,,21.00,,\r\n");
}

// Up to 59 seconds the file stays open from record to record; from 60 on every record opens,
// writes and closes it. Removing the file between two records shows which: a file kept open
// takes the second record with it, a reopened one is created afresh.
TEST_F(ReadingsTest, LongIntervalsCloseTheFileAfterEveryRecord) {
    for (int nInterval : {59, 60}) {
        CloseLogFile();
        InitReadings();
        nRecordingInterval = nInterval;
        bool bCloses = nInterval >= 60;
        testing::internal::CaptureStdout();
        Feed("1 20.0", At(2001, 96, 12, 0, 0));
        EXPECT_EQ(IsOpen("2001096.log"), !bCloses) << nInterval;
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(unlink("2001096.log"), 0);
        // The file deleted meanwhile: a file of the same name takes the next record, whether
        // the old one was still open (said once on standard error) or not.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Feed("1 21.0", At(2001, 96, 12, 2, 0));
        Feed("1 22.0", At(2001, 96, 12, 3, 0));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(withoutEventMarks(testing::internal::GetCapturedStderr()),
                  bCloses ? ""
                          : "2001096.log: deleted while in use; records go on in a new file of "
                            "that name\n")
            << nInterval;
        EXPECT_EQ(ReadFile("2001096.log"),
                  "2001,096,12,02,00,21.00,,,\r\n2001,096,12,03,00,22.00,,,\r\n")
            << nInterval;
    }
}

// A file cut by a crash in the middle of a record: the next record starts a line of its own;
// the fragment stays as it was.
TEST_F(ReadingsTest, RecordAfterACutLastLineStartsANewLine) {
    struct Case {
        const char* pszBefore;
        const char* pszSeparator;
    };
    const Case aCases[] = {
        {"2001,096,11,00,00,21.50,19", "\r\n"},
        {"2001,096,11,00,00,21.50,,,\r", "\n"},
        {"2001,096,11,00,00,,,,\r\n", ""},
        {"", ""},
    };
    for (int nInterval : {30, 60}) {
        for (const Case& c : aCases) {
            InitReadings();
            nRecordingInterval = nInterval;
            {
                std::ofstream File("2001096.log", std::ios::binary);
                File << c.pszBefore;
            }
            testing::internal::CaptureStdout();
            Feed("2 19.0", At(2001, 96, 12, 0, 0));
            Feed("2 19.5", At(2001, 96, 12, 1, 0));
            testing::internal::GetCapturedStdout();
            CloseLogFile();
            EXPECT_EQ(ReadFile("2001096.log"), std::string(c.pszBefore) + c.pszSeparator +
                                                   "2001,096,12,00,00,,19.00,,\r\n"
                                                   "2001,096,12,01,00,,19.50,,\r\n")
                << nInterval << " " << c.pszBefore;
        }
    }
}

TEST_F(ReadingsTest, ExistingFileIsAppendedTo) {
    for (int nInterval : {30, 60}) {
        InitReadings();
        nRecordingInterval = nInterval;
        {
            std::ofstream File("2001096.log", std::ios::binary);
            File << "2001,096,11,00,00,,,,\r\n";
        }
        testing::internal::CaptureStdout();
        Feed("2 19.0", At(2001, 96, 12, 0, 0));
        Feed("2 19.5", At(2001, 96, 12, 1, 0));
        testing::internal::GetCapturedStdout();
        CloseLogFile();
        EXPECT_EQ(ReadFile("2001096.log"),
                  "2001,096,11,00,00,,,,\r\n"
                  "2001,096,12,00,00,,19.00,,\r\n"
                  "2001,096,12,01,00,,19.50,,\r\n")
            << nInterval;
    }
}

TEST_F(ReadingsTest, FirstRecordOfTheNewYearGoesToANewFile) {
    testing::internal::CaptureStdout();
    Feed("1 -3.0", At(2001, 364, 23, 59, 30));
    Feed("1 -3.5", At(2002, 0, 0, 0, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              Row("2001-364 23:59:30", "-3.00", "", "", "") + "\n" +
                  Row("2002-000 00:00:00", "-3.50", "", "", "") + "\n");
    EXPECT_FALSE(IsOpen("2001364.log"));
    EXPECT_TRUE(IsOpen("2002000.log"));
    EXPECT_STREQ(LogState.szFileName, "2002000.log");
    EXPECT_EQ(ReadFile("2001364.log"), "2001,364,23,59,30,-3.00,,,\r\n");
    EXPECT_EQ(ReadFile("2002000.log"), "2002,000,00,00,00,-3.50,,,\r\n");
}

TEST_F(ReadingsTest, UnopenableLogFileEndsTheProgram) {
    ASSERT_EQ(mkdir("2001096.log", 0755), 0);
    EXPECT_EXIT(Feed("1 23.5", At(2001, 96, 12, 34, 56)), testing::ExitedWithCode(1),
                "^2001096\\.log: Is a directory\n$");
}

// A FIFO would block the open until a reader came, a device would swallow every record: what
// is not a regular file is refused by name, at once, and never opened.
TEST_F(ReadingsTest, ALogNameThatIsNoRegularFileIsRefused) {
    struct Case {
        const char* pszWhat;
        std::function<int()> Make;  // makes 2001096.log; 0 when done
    };
    const Case aCases[] = {
        {"a FIFO", [] { return mkfifo("2001096.log", 0644); }},
        {"a link to /dev/null", [] { return symlink("/dev/null", "2001096.log"); }},
        {"a link to /dev/full", [] { return symlink("/dev/full", "2001096.log"); }},
        {"a socket",
         [] {
             struct sockaddr_un Address = {};
             Address.sun_family = AF_UNIX;
             strcpy(Address.sun_path, "2001096.log");
             int nFd = socket(AF_UNIX, SOCK_STREAM, 0);
             return bind(nFd, (struct sockaddr*)&Address, sizeof Address);
         }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        ASSERT_EQ(c.Make(), 0);
        EXPECT_EXIT(
            {
                alarm(10); /* a blocked open ends in SIGALRM */
                Feed("1 23.5", At(2001, 96, 12, 34, 56));
            },
            testing::ExitedWithCode(1), "^2001096\\.log: not a regular file\n$");
        ASSERT_EQ(unlink("2001096.log"), 0);
    }
}

// No room at all for the record (the file size limit, as a full disk would): the file stays
// as it was. (The limit leaves room for the death test's capture of standard error.)
TEST_F(ReadingsTest, RecordThatCannotBeWrittenEndsTheProgram) {
    const std::string sBefore = "2001,096,11,00,00,,,,\r\n2001,096,11,30,00,,,,\r\n";
    std::ofstream("2001096.log", std::ios::binary) << sBefore;
    auto FeedWithoutRoom = [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit Limit;
        Limit.rlim_cur = Limit.rlim_max = sBefore.size();
        setrlimit(RLIMIT_FSIZE, &Limit);
        Feed("1 23.5", At(2001, 96, 12, 34, 56));
    };
    EXPECT_EXIT(FeedWithoutRoom(), testing::ExitedWithCode(1), "^2001096\\.log: File too large\n$");
    EXPECT_EQ(ReadFile("2001096.log"), sBefore);
}

// A write that fails part way through a record (here the file size limit, as a full disk
// would) leaves the file as it was before that record.
TEST_F(ReadingsTest, RecordThatFailsPartWayIsCutBackOut) {
    const std::string sBefore = "2001,096,11,00,00,,,,\r\n";
    {
        std::ofstream File("2001096.log", std::ios::binary);
        File << sBefore;
    }
    auto FeedWithLimit = [&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit Limit;
        Limit.rlim_cur = Limit.rlim_max = sBefore.size() + 10;
        setrlimit(RLIMIT_FSIZE, &Limit);
        Feed("1 23.5", At(2001, 96, 12, 34, 56));
    };
    EXPECT_EXIT(FeedWithLimit(), testing::ExitedWithCode(1), "^2001096\\.log: File too large\n$");
    EXPECT_EQ(ReadFile("2001096.log"), sBefore);
}

// A pattern that CheckPattern would refuse is still never opened under a cut-short name.
TEST_F(ReadingsTest, NameTooLongForTheBufferEndsTheProgram) {
    pszFileNamePattern = "%250d%d.log";
    EXPECT_EXIT(Feed("1 23.5", At(2001, 96, 12, 34, 56)), testing::ExitedWithCode(1),
                "^ {246}200196\\.lo: File name too long\n$");
}

}  // namespace

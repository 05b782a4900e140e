// The crv binary and its log file when things go wrong around it: started without standard
// descriptors, on a full file system, after a crash cut the last record, with the log file
// deleted while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/crv_child.h"
#include "support/event_lines.h"

namespace {

using support::CrvChild;
using support::TempDir;

constexpr int kWait = 20000;  // ms

const std::string kBoard = "board,period=100ms";

// The day's log file name with the default pattern (the child runs with TZ=UTC).
std::string logName() {
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char name[32];
    std::snprintf(name, sizeof name, "%04d%03d.log", utc.tm_year + 1900, utc.tm_yday);
    return name;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// The lines of a log file, each without its CR LF; a last line without one is kept as it is.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
    }
    if (at < text.size()) {
        lines.push_back(text.substr(at));
    }
    return lines;
}

// "2026,355,08,05,48" then four fields, each empty or a value with two decimals.
bool isRecord(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1) {
        fields.push_back(line.substr(at, comma - at));
    }
    fields.push_back(line.substr(at));
    auto digits = [](const std::string& text, std::size_t count) {
        return text.size() == count && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (fields.size() != 9 || !digits(fields[0], 4) || !digits(fields[1], 3)) {
        return false;
    }
    for (int i = 2; i < 5; ++i) {
        if (!digits(fields[i], 2)) {
            return false;
        }
    }
    for (int i = 5; i < 9; ++i) {
        const std::string value = fields[i][0] == '-' ? fields[i].substr(1) : fields[i];
        const std::size_t point = value.find('.');
        if (!fields[i].empty() &&
            (point == std::string::npos || point == 0 || !digits(value.substr(0, point), point) ||
             !digits(value.substr(point + 1), 2))) {
            return false;
        }
    }
    return true;
}

// Waits (real time) until the file holds at least count whole lines.
bool waitForLines(const std::string& path, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = support::readFile(path);
        if (linesOf(text).size() >= count && text.size() >= 2 &&
            text.compare(text.size() - 2, 2, "\r\n") == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void endWithCtrlC(CrvChild& child) {
    child.typeCtrlC();
    const int status = child.finish(kWait);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << "\n" << child.err();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

// Descriptors closed at start would be taken by the log file, which then received the table.
TEST(CrvLogFaults, WithoutStandardDescriptorsTheLogHoldsRecordsOnly) {
    const std::vector<std::vector<int>> closedSets = {{STDOUT_FILENO},
                                                      {STDIN_FILENO, STDERR_FILENO}};
    for (const std::vector<int>& closed : closedSets) {
        SCOPED_TRACE("closed: " + std::to_string(closed.front()) + "...");
        TempDir dir;
        const int* pClosed = closed.data();
        const std::size_t count = closed.size();
        CrvChild child({"1", "1"}, {{"PC_COM1", kBoard}}, dir.path(), [pClosed, count] {
            for (std::size_t i = 0; i < count; ++i) {
                close(pClosed[i]);
            }
        });
        ASSERT_TRUE(waitForLines(dir.file(logName()), 2)) << child.err();
        endWithCtrlC(child);
        const std::vector<std::string> lines = linesOf(support::readFile(dir.file(logName())));
        ASSERT_GE(lines.size(), 2u);
        for (const std::string& line : lines) {
            EXPECT_TRUE(isRecord(line)) << line;
        }
    }
}

// A small file system of its own, in a mount namespace of this test's process (each test runs
// as its own process). Empty path when this process may not mount.
class SmallFileSystem {
  public:
    SmallFileSystem(const TempDir& dir, const char* pSize) {
        const std::string mountPoint = dir.file("fs");
        if (::mkdir(mountPoint.c_str(), 0755) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0,
                    (std::string("size=") + pSize).c_str()) != 0) {
            ::rmdir(mountPoint.c_str());
            return;
        }
        path_ = mountPoint;
    }
    ~SmallFileSystem() {
        if (!path_.empty()) {
            ::umount(path_.c_str());
            ::rmdir(path_.c_str());
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The disk fills up in the middle of a record: the run ends with status 1 and the file as it
// was before that record; a later run appends whole records on lines of their own.
TEST(CrvLogFaults, AFullFileSystemLeavesWholeRecordsOnly) {
    TempDir dir;
    // Three pages: one taken by a filler, one by the log file with 25 bytes to spare, fewer
    // than the first record needs, and one for the process id in the log's lock file. Without
    // the right to mount, a file size limit in the child makes the same cut.
    SmallFileSystem fs(dir, "12k");
    const std::string where = fs.path().empty() ? dir.path() : fs.path();
    const std::string log = where + "/" + logName();
    std::string before;
    while (before.size() < 4071) {
        before += "2026,354,00,00,00,,,,\r\n";  // 23 bytes
    }
    writeFile(log, before);
    support::ChildSetup limit;
    std::string error = "No space left on device";
    if (fs.path().empty()) {
        const rlim_t size = before.size() + 25;
        limit = [size] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit value{size, size};
            setrlimit(RLIMIT_FSIZE, &value);
        };
        error = "File too large";
    } else {
        writeFile(where + "/filler", std::string(4096, 'x'));
    }
    const support::CrvResult full =
        support::runCrv({"1", "1"}, {{"PC_COM1", kBoard}}, where, kWait, limit);
    ASSERT_TRUE(WIFEXITED(full.status)) << full.status << full.err;
    EXPECT_EQ(WEXITSTATUS(full.status), 1);
    EXPECT_EQ(full.err, logName() + ": " + error + "\n");
    EXPECT_EQ(support::readFile(log), before) << "the cut record is taken back out";

    ::unlink((where + "/filler").c_str());
    {
        CrvChild child({"1", "1"}, {{"PC_COM1", kBoard}}, where);
        ASSERT_TRUE(waitForLines(log, linesOf(before).size() + 2)) << child.err();
        endWithCtrlC(child);
    }
    const std::string after = support::readFile(log);
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    const std::vector<std::string> added = linesOf(after.substr(before.size()));
    ASSERT_GE(added.size(), 2u);
    for (const std::string& line : added) {
        EXPECT_TRUE(isRecord(line)) << line;
    }
}

// A crash or power loss cut the file in the middle of a record: the next run's first record
// starts a line of its own.
TEST(CrvLogFaults, ACutLastLineFromBeforeGetsTheNextRecordOnANewLine) {
    TempDir dir;
    const std::string fragment = "2026,355,08,05,48,21.50,19";
    writeFile(dir.file(logName()), fragment);
    CrvChild child({"1", "1"}, {{"PC_COM1", kBoard}}, dir.path());
    ASSERT_TRUE(waitForLines(dir.file(logName()), 2)) << child.err();
    endWithCtrlC(child);
    const std::vector<std::string> lines = linesOf(support::readFile(dir.file(logName())));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], fragment);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(isRecord(lines[i])) << lines[i];
    }
}

// With an interval of 1 s the file stays open between records; deleted meanwhile, it is made
// again under the day's name for the next record, and standard error says so once.
TEST(CrvLogFaults, ALogFileDeletedWhileRunningIsMadeAgain) {
    TempDir dir;
    const std::string log = dir.file(logName());
    CrvChild child({"1", "1"}, {{"PC_COM1", kBoard}}, dir.path());
    ASSERT_TRUE(waitForLines(log, 1)) << child.err();
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_TRUE(waitForLines(log, 2)) << child.err();
    endWithCtrlC(child);
    for (const std::string& line : linesOf(support::readFile(log))) {
        EXPECT_TRUE(isRecord(line)) << line;
    }
    EXPECT_EQ(withoutEventMarks(child.err()),
              logName() + ": deleted while in use; records go on in a new file of that name\n");
}

// Two loggers started in one folder: the second ends with status 1 at its first record, naming
// the file and the first logger, and writes nothing; the file holds the first one's records
// only, every second once at most, whether it stays open (1 s) or is closed between records
// (60 s).
TEST(CrvLogFaults, ASecondLoggerOfTheSameFileIsRefused) {
    for (const char* interval : {"1", "60"}) {
        SCOPED_TRACE(std::string("interval ") + interval);
        TempDir dir;
        const std::string log = dir.file(logName());
        CrvChild first({"1", interval}, {{"PC_COM1", kBoard}}, dir.path());
        ASSERT_TRUE(waitForLines(log, 1)) << first.err();
        const support::CrvResult second =
            support::runCrv({"2", interval}, {{"PC_COM2", kBoard}}, dir.path(), kWait);
        ASSERT_TRUE(WIFEXITED(second.status)) << second.status << second.err;
        EXPECT_EQ(WEXITSTATUS(second.status), 1);
        EXPECT_EQ(second.err, logName() + ": in use by another logger (pid " +
                                  std::to_string(first.pid()) + ")\n");
        if (std::string(interval) == "1") {
            ASSERT_TRUE(waitForLines(log, linesOf(support::readFile(log)).size() + 2));
        }
        endWithCtrlC(first);
        std::vector<std::string> times;
        for (const std::string& line : linesOf(support::readFile(log))) {
            EXPECT_TRUE(isRecord(line)) << line;
            times.push_back(line.substr(0, 17));
        }
        EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), times.size())
            << "one logger's records, one a second";
    }
}

// A logger killed with SIGKILL cannot let its lock go: the kernel does, and the next logger
// takes the file.
TEST(CrvLogFaults, AKilledLoggersFileIsTakenByTheNext) {
    TempDir dir;
    const std::string log = dir.file(logName());
    {
        CrvChild killed({"1", "1"}, {{"PC_COM1", kBoard}}, dir.path());
        ASSERT_TRUE(waitForLines(log, 1)) << killed.err();
        killed.sendSignal(SIGKILL);
        const int status = killed.finish(kWait);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    const std::size_t before = linesOf(support::readFile(log)).size();
    CrvChild next({"1", "1"}, {{"PC_COM1", kBoard}}, dir.path());
    ASSERT_TRUE(waitForLines(log, before + 2)) << next.err();
    endWithCtrlC(next);
    EXPECT_EQ(next.err().find("in use"), std::string::npos) << next.err();
}

// The same event with standard error on a file: to the journal (JOURNAL_STREAM names the file,
// as the service manager sets it for a unit's output) the line starts with its priority and
// carries no time; with JOURNAL_STREAM naming another file, with the local time.
TEST(CrvLogFaults, TheEventLineCarriesAPriorityToTheJournalAndTheTimeElsewhere) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "JOURNAL_STREAM names standard error" : "it names another file");
        TempDir dir;
        const std::string log = dir.file(logName());
        const int err = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        struct stat status;
        ASSERT_EQ(::stat((journal ? dir.file("stderr") : dir.path()).c_str(), &status), 0);
        const std::string stream =
            std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
        CrvChild child({"1", "1"}, {{"PC_COM1", kBoard}, {"JOURNAL_STREAM", stream}}, dir.path(),
                       [err] { ::dup2(err, STDERR_FILENO); });
        ::close(err);
        ASSERT_TRUE(waitForLines(log, 1));
        ASSERT_EQ(::unlink(log.c_str()), 0);
        ASSERT_TRUE(waitForLines(log, 2));
        endWithCtrlC(child);
        const std::string text = support::readFile(dir.file("stderr"));
        const std::string event =
            logName() + ": deleted while in use; records go on in a new file of that name\n";
        if (journal) {
            EXPECT_EQ(text, "<4>" + event);
        } else {
            const std::size_t length = std::strlen("2027-01-03T04:05:06+00:00 ");
            EXPECT_EQ(eventMarkLength(text), length) << text;
            EXPECT_EQ(text.substr(std::min(length, text.size())), event);
        }
    }
}

}  // namespace

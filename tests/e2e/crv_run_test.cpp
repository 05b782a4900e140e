// The real crv binary on the default PC with a fast sensor board: what the console shows,
// what the log file holds, and how the program ends on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/crv_child.h"

namespace {

using support::CrvChild;
using support::TempDir;

const std::string kIndent(11, ' ');
const std::string kHeader =
    kIndent + "+-------------------+--------+--------+--------+--------+\n" + kIndent +
    "| Year-Day Time     |   DS1  |   DS2  |   DS3  |   DS4  |\n" + kIndent +
    "+-------------------+--------+--------+--------+--------+\n";
const std::string kAwaiting = "Awaiting data from microcontroller ...\r";

// A fast board: ten lines a second (the most 2400 bit/s allows for long lines), with a trace
// of what it sent and of its DTR line.
std::string fastBoard(const TempDir& dir) {
    return "board,period=100ms,trace=" + dir.file("board.trace");
}

struct Row {
    std::string text;  // 68 characters, without the "\r"
    bool kept;         // followed by "\n": the row of a record
};

// The table rows after the header: each ends with "\r", and a row that wrote a record is
// followed by "\n". The part after the last "\r" is a row still being printed and is left out.
std::vector<Row> rowsOf(const std::string& out) {
    std::vector<Row> rows;
    const std::size_t header = out.find(kHeader);
    if (header == std::string::npos) {
        return rows;
    }
    std::size_t at = header + kHeader.size();
    for (;;) {
        const std::size_t end = out.find('\r', at);
        if (end == std::string::npos) {
            break;
        }
        Row row{out.substr(at, end - at), false};
        at = end + 1;
        if (at < out.size() && out[at] == '\n') {
            row.kept = true;
            ++at;
        }
        rows.push_back(row);
    }
    return rows;
}

int keptRows(const std::string& out) {
    int kept = 0;
    for (const Row& row : rowsOf(out)) {
        kept += row.kept ? 1 : 0;
    }
    return kept;
}

// The four cells of a row, each the value text or empty.
std::vector<std::string> cellsOf(const std::string& row) {
    std::vector<std::string> cells;
    for (int i = 0; i < 4; ++i) {
        std::string cell = row.substr(33 + 9 * i, 6);
        cell.erase(0, cell.find_first_not_of(' '));
        cells.push_back(cell);
    }
    return cells;
}

std::vector<std::string> splitLines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = text.find(end, at);
        if (next == std::string::npos) {
            lines.push_back(text.substr(at));  // an unfinished line
            break;
        }
        lines.push_back(text.substr(at, next - at));
        at = next + end.size();
    }
    return lines;
}

// '9' stands for a digit, '#' for a digit, a blank or a minus sign; anything else for itself.
bool hasShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        const bool ok = shape[i] == '9'   ? digit
                        : shape[i] == '#' ? digit || text[i] == ' ' || text[i] == '-'
                                          : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A row: the indent, the time, and four cells, each a value as " %6.2f |" or empty.
bool isRow(const std::string& row) {
    if (row.size() != 68 || !hasShape(row.substr(0, 32), kIndent + "| 9999-999 99:99:99 |")) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        const std::string cell = row.substr(32 + 9 * i, 9);
        if (cell != "        |" && !hasShape(cell, " ##9.99 |")) {
            return false;
        }
    }
    return true;
}

// A value as "%.2f" writes it.
bool isValue(const std::string& text) {
    const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
    return text.size() >= 4 && digits >= 4 && hasShape(text.substr(text.size() - 4), "9.99") &&
           text.substr(text.size() - digits, digits - 3).find_first_not_of("0123456789") ==
               std::string::npos;
}

// The board's trace without the times.
std::vector<std::string> traceEvents(const TempDir& dir) {
    return support::boardTraceEvents(dir.file("board.trace"));
}

// Values the board sent for each sensor, as the table and the log show them ("%.2f").
std::map<int, std::set<std::string>> sentValues(const std::vector<std::string>& events) {
    std::map<int, std::set<std::string>> values;
    for (const std::string& event : events) {
        if (event.rfind("sent ", 0) == 0 && event[5] >= '1' && event[5] <= '4') {
            const std::string line = event.substr(5);
            values[line[0] - '0'].insert(line.size() >= 11 ? line.substr(13) : line.substr(2));
        }
    }
    return values;
}

std::string logName(std::time_t at) {
    std::tm utc;
    gmtime_r(&at, &utc);
    char name[32];
    std::snprintf(name, sizeof name, "%4.4d%3.3d.log", utc.tm_year + 1900, utc.tm_yday);
    return name;
}

// Checks the end of a run by the signal: the program died of it, the board saw DTR drop and
// then the machine power off, and it sent nothing after DTR dropped.
void expectEndedBySignal(int status, int signalNumber, const TempDir& dir) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    const std::vector<std::string> events = traceEvents(dir);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "dtr on");
    EXPECT_EQ(events[events.size() - 2], "dtr off");
    EXPECT_EQ(events.back(), "power off");
}

TEST(CrvRun, ShowsTheTableWritesTheLogAndEndsCleanlyOnCtrlC) {
    TempDir dir;
    CrvChild child({"1", "1"}, {{"PC_COM1", fastBoard(dir)}}, dir.path());
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 3; }, 20000))
        << child.out() << child.err();

    const std::string& out = child.out();
    const std::string start = support::banner() + "Selected input serial port 1\n" +
                              "Selected sample recording rate 1 seconds\n" + kAwaiting +
                              "Microcontroller reports version 2.1\n\n" + kHeader;
    ASSERT_EQ(out.substr(0, start.size()), start);

    child.typeCtrlC();
    const int status = child.finish(20000);
    expectEndedBySignal(status, SIGINT, dir);
    EXPECT_EQ(child.err(), "");

    // Rows: 68 characters, each with the time and four cells; rows within one second overwrite
    // each other ("\r" alone), the row that wrote a record stays ("\r\n").
    const std::vector<Row> rows = rowsOf(child.out());
    int overwritten = 0;
    for (const Row& row : rows) {
        EXPECT_TRUE(isRow(row.text)) << "[" << row.text << "]";
        overwritten += row.kept ? 0 : 1;
    }
    // Ten lines a second and one record a second: most rows are overwritten.
    EXPECT_GE(overwritten, 2 * keptRows(child.out())) << child.out();

    // The log: one file named by the default pattern, one CRLF record per kept row, equal to
    // that row; every value one the board sent for that sensor.
    const std::vector<std::string> logs = dir.filesEndingWith(".log");
    ASSERT_GE(logs.size(), 1u);
    ASSERT_LE(logs.size(), 2u) << "a run across midnight gives two files";
    std::string log;
    for (const std::string& name : logs) {
        EXPECT_TRUE(hasShape(name, "9999999.log")) << name;
        log += support::readFile(dir.file(name));
    }
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the last record is complete";
    const std::vector<std::string> records = splitLines(log, "\r\n");
    std::vector<Row> kept;
    for (const Row& row : rows) {
        if (row.kept) {
            kept.push_back(row);
        }
    }
    ASSERT_EQ(records.size(), kept.size()) << log;
    const std::map<int, std::set<std::string>> sent = sentValues(traceEvents(dir));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(records[i]);
        const std::vector<std::string> fields = splitLines(records[i] + ",", ",");
        ASSERT_EQ(fields.size(), 9u);
        const char* const timeShapes[] = {"9999", "999", "99", "99", "99"};
        for (int f = 0; f < 5; ++f) {
            EXPECT_TRUE(hasShape(fields[f], timeShapes[f])) << "field " << f;
        }
        const std::string when =
            fields[0] + "-" + fields[1] + " " + fields[2] + ":" + fields[3] + ":" + fields[4];
        EXPECT_EQ(kept[i].text.substr(13, 17), when);
        const std::vector<std::string> cells = cellsOf(kept[i].text);
        for (int sensor = 1; sensor <= 4; ++sensor) {
            const std::string& value = fields[4 + sensor];
            EXPECT_EQ(cells[sensor - 1], value) << "DS" << sensor;
            if (!value.empty()) {
                EXPECT_TRUE(isValue(value)) << value;
                EXPECT_EQ(sent.at(sensor).count(value), 1u) << "DS" << sensor << " " << value;
            }
        }
    }
    // Once all four sensors have reported, a record carries all four.
    const std::vector<std::string> last = splitLines(records.back() + ",", ",");
    for (int f = 5; f < 9; ++f) {
        EXPECT_FALSE(last[f].empty()) << records.back();
    }
    // The records went to the file named for the day.
    EXPECT_EQ(logs.back(), logName(std::time(nullptr)));
}

TEST(CrvRun, SigtermAndSighupEndItThroughTheSameReleaseSteps) {
    for (int signalNumber : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        TempDir dir;
        CrvChild child({"1", "1"}, {{"PC_COM1", fastBoard(dir)}}, dir.path());
        ASSERT_TRUE(child.waitFor([](const std::string& out) { return keptRows(out) >= 1; }, 20000))
            << child.out() << child.err();
        child.sendSignal(signalNumber);
        const int status = child.finish(20000);
        expectEndedBySignal(status, signalNumber, dir);
        const std::vector<std::string> logs = dir.filesEndingWith(".log");
        ASSERT_FALSE(logs.empty());
        const std::string log = support::readFile(dir.file(logs.back()));
        EXPECT_EQ(static_cast<int>(splitLines(log, "\r\n").size()), keptRows(child.out()));
    }
}

TEST(CrvRun, ALogFileThatCannotBeOpenedEndsWithStatus1AfterTheReleaseSteps) {
    TempDir dir;
    const std::string name = logName(std::time(nullptr));
    ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);  // a directory in the log file's way
    const support::CrvResult result =
        support::runCrv({"1", "1"}, {{"PC_COM1", fastBoard(dir)}}, dir.path());
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.err, name + ": Is a directory\n");
    const std::vector<std::string> events = traceEvents(dir);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], "dtr off");
    EXPECT_EQ(events.back(), "power off");
}

}  // namespace

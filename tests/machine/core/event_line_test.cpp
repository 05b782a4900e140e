// Event lines: a priority when standard error is the journal, the local time anywhere else.
#include "machine/core/event_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/event_lines.h"

namespace {

// Standard error on a file of its own for the life of the object; gives what was written.
class StderrToFile {
  public:
    StderrToFile() : path_(::testing::TempDir() + "event_line_" + std::to_string(::getpid())) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(file), STDERR_FILENO);
        std::fclose(file);
    }
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::remove(path_.c_str());
    }
    std::string stream() const {
        struct stat status;
        ::fstat(STDERR_FILENO, &status);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

  private:
    std::string path_;
    int saved_;
};

TEST(EventLine, CarriesThePriorityToTheJournalAndTheLocalTimeElsewhere) {
    struct Case {
        const char* what;
        bool journal;  // JOURNAL_STREAM names this standard error
        const char* stream;
    } cases[] = {
        {"the journal", true, nullptr},
        {"no JOURNAL_STREAM", false, nullptr},
        {"JOURNAL_STREAM names another file", false, "1:1"},
        {"JOURNAL_STREAM malformed", false, "journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StderrToFile err;
        if (c.journal) {
            ::setenv("JOURNAL_STREAM", err.stream().c_str(), 1);
        } else if (c.stream != nullptr) {
            ::setenv("JOURNAL_STREAM", c.stream, 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
        pc::writeEventLine(pc::EventPriority::warning, "COM1: lost");
        if (c.journal) {
            EXPECT_EQ(err.text(), "<4>COM1: lost\n");
        } else {
            const std::string text = err.text();
            EXPECT_EQ(eventMarkLength(text), 26u) << text;
            EXPECT_EQ(text.substr(eventMarkLength(text)), "COM1: lost\n");
        }
    }
    ::unsetenv("JOURNAL_STREAM");
}

// A line end inside the text (a file name may hold one) stays within the one line, so that the
// journal takes one entry, with its priority, for one event.
TEST(EventLine, ALineEndInTheTextStaysInTheLine) {
    StderrToFile err;
    ::setenv("JOURNAL_STREAM", err.stream().c_str(), 1);
    pc::writeEventLine(pc::EventPriority::warning, "a\nb.log: deleted");
    EXPECT_EQ(err.text(), "<4>a\\nb.log: deleted\n");
    ::unsetenv("JOURNAL_STREAM");
}

TEST(EventLine, TheTimeIsLocalWithTheZonesOffset) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // 2027-07-01 10:00:00 UTC is summer time in Berlin.
    EXPECT_EQ(pc::eventLinePrefix(pc::EventPriority::notice, false, 1814436000),
              "2027-07-01T12:00:00+02:00 ");
    EXPECT_EQ(pc::eventLinePrefix(pc::EventPriority::error, true, 1814436000), "<3>");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace

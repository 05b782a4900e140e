// The day's drawing and the files it reads: only a regular file is ever opened.
#include "metrics/day_plot.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Whether the file at path was opened while action ran, as inotify saw it.
bool openedDuring(const fs::path& path, const std::function<void()>& action) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
    action();
    alignas(inotify_event) char events[4096];
    const bool opened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);
    return opened;
}

// A FIFO named like the day's log is never opened: that would let a writer blocked in its
// open go on, to meet no reader at its next write. A device is not opened either.
TEST(DayPlot, OpensNothingButARegularFile) {
    char pattern[] = "/tmp/corvane-day-plot.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string logs = (dir / "%4.4d%3.3d.log").string();
    const fs::path day = dir / "2026355.log";
    struct Case {
        const char* what;
        std::function<void()> make;
        int result;
    };
    const Case cases[] = {
        {"a regular file",
         [&] { std::ofstream(day, std::ios::binary) << "2026,355,12,00,00,21.50,,,\r\n"; }, 0},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(day.c_str(), 0644), 0); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::shared_ptr<const std::string> svg;
        int result = 1;
        const bool opened =
            openedDuring(day, [&] { result = DayPlotSvg(logs.c_str(), 2026, 355, 0, &svg); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(opened, c.result == 0);
        fs::remove(day);
    }
    fs::create_symlink("/dev/zero", day);
    std::shared_ptr<const std::string> svg;
    EXPECT_EQ(DayPlotSvg(logs.c_str(), 2026, 355, 0, &svg), -1) << "a link to /dev/zero";
    EXPECT_EQ(DayHasLog(logs.c_str(), 2026, 355), 0);
    fs::remove_all(dir);
}

}  // namespace

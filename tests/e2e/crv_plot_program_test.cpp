// The crv-plot program: the picture it writes, and how it reports bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// crv-plot of this build: ../plot/crv-plot beside this test binary's directory.
std::string program() {
    // The first parent_path drops the binary's own name and the second its directory, so
    // /b/e2e/some_test leads to /b/plot/crv-plot. The result is absolute, which run() needs
    // because its command changes directory before it starts the program.
    return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "plot" / "crv-plot")
        .string();
}

// The whole file as bytes, or an empty string when it cannot be opened.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Outcome {
    int status;  // exit status
    std::string out;
    std::string err;
};

class CrvPlot : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array, and dir_
        // can be taken from it only after the call.
        char pattern[] = "/tmp/crv-plot-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before a later run() reads it. A directory within the name must exist already.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // Runs crv-plot in the test's directory with TZ=UTC, for a minute at most (a run that
    // blocks ends with status 124); the arguments are quoted for sh.
    Outcome run(const std::vector<std::string>& args) {
        // Single quotes keep spaces and empty arguments intact: "" reaches the program as an empty
        // argument of its own. An argument must not hold a single quote itself, as that would end
        // the quoting.
        std::string command = "cd '" + dir_.string() + "' && TZ=UTC timeout 60 '" + program() + "'";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        // Both files are truncated by each run, so a second run in the same test sees its own
        // output only.
        command += " >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        // A shell that did not exit normally gives -1, which matches no status the tests expect.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ / "out.txt"),
                slurp(dir_ / "err.txt")};
    }

    fs::path dir_;
};

std::string records(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char line[64];
        // Two records a minute from 12:00:00, with a value for the first sensor only: i = 17 gives
        // 12:08:30 and 20 + 17 % 3, so 22.50. The count must stay at 120 or below, or the minutes
        // pass 59.
        std::snprintf(line, sizeof line, "2026,355,12,%02d,%02d,%d.50,,,\r\n", i / 2, i % 2 * 30,
                      20 + i % 3);
        text += line;
    }
    return text;
}

TEST_F(CrvPlot, WritesAPngNamedAfterTheFirstLogOrThePictureNamed) {
    fs::create_directory(dir_ / "logs");
    write("logs/2026355.log", records(20));
    Outcome r = run({"logs/2026355.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The picture lands in the working directory, not beside the log in logs/. A PNG file has the
    // letters "PNG" after one leading byte, hence the substr from 1.
    EXPECT_EQ(slurp(dir_ / "2026355.png").substr(1, 3), "PNG");

    // The 20 records run from 12:00:00 to 12:09:30, so both ends of the window cut some off. One
    // end is a bare time, the other has a date in front.
    r = run({"-o", "day.svg", "--from", "12:02", "--to", "2026-355 12:06", "logs/2026355.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(dir_ / "day.svg").find("<svg"), std::string::npos);
}

TEST_F(CrvPlot, ABrokenRecordIsSkippedWithItsLineAndTheRestIsDrawn) {
    std::string text = records(20);
    text.insert(text.find("2026,355,12,08,00"), "2026,355,12,08,\r\n");  // becomes line 17
    write("2026355.log", text + "2026,355,12,10,00,2");                  // cut short: line 22
    write("2026356.log", records(3).insert(0, "garbage\r\n"));
    Outcome r = run({"2026355.log", "2026356.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "crv-plot: 2026355.log: 2 records skipped (lines 17, 22)\n"
              "crv-plot: 2026356.log: 1 record skipped (line 1)\n");
    EXPECT_TRUE(fs::exists(dir_ / "2026355.png"));
}

TEST_F(CrvPlot, AnyValueAndAnySpanOfDatesInAFileDraws) {
    // The first and the last day a log can name, in one file of 54 bytes: the later record is
    // left out with a message, and the earlier drawn.
    write("far.log", "0000,000,00,00,00,1.00,,,\r\n9999,364,00,00,00,2.00,,,\r\n");
    Outcome r = run({"-o", "far.svg", "far.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "crv-plot: far.log: 1 record left out, dated far off (line 2)\n");
    // The bound on the size would show a picture swollen by the thousands of years between the two
    // dates.
    EXPECT_LT(fs::file_size(dir_ / "far.svg"), 100000u);
    // Values no sensor measures, as the logger would write them; and both days of the file
    // as a window.
    write("2026355.log", "2026,355,12,00,00,5000000000000000.00,-nan,inf,1" +
                             std::string(300, '0') +
                             ".00\r\n2026,355,12,00,30,100000002004087734272.00,,-inf,\r\n");
    // The limit starts with a minus sign and must still be read as the value of --ymin, not as
    // another option.
    r = run({"--ymin", "-5.5", "2026355.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Days count from 000, so 364 is the 365th day, and 24:00 closes the window at its very end.
    r = run({"--from", "0000-000 00:00", "--to", "9999-364 24:00", "-o", "all.png", "far.log",
             "2026355.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir_ / "all.png").substr(1, 3), "PNG");
}

TEST_F(CrvPlot, BadInputIsNamedWithStatus1AndNothingIsWritten) {
    write("2026355.log", records(4));
    write("empty.log", "");
    // A FIFO would block the reading for ever, /dev/zero never ends, and a file larger than
    // any day's log is refused before it takes memory.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.log");
    write("huge.log", records(4));
    // One byte above the limit. Growing the file this way fills it with zeros without writing 64
    // MiB of text.
    fs::resize_file(dir_ / "huge.log", 64 * 1024 * 1024 + 1);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line on standard error
    };
    // Where a good log comes first and a bad one second, the good one must not be drawn either.
    const Case cases[] = {
        {{"2026355.log", "missing.log"}, "crv-plot: missing.log: No such file or directory"},
        {{"."}, "crv-plot: .: Is a directory"},
        {{"2026355.log", "fifo.log"}, "crv-plot: fifo.log: not a regular file"},
        {{"zero.log"}, "crv-plot: zero.log: not a regular file"},
        {{"huge.log"}, "crv-plot: huge.log: larger than 64 MiB, more than any day's log"},
        {{"empty.log"}, "crv-plot: no records to draw"},
        {{"--from", "13:00", "2026355.log"}, "crv-plot: no records between the times given"},
        {{"--from", "noon", "2026355.log"},
         "crv-plot: --from 'noon' is not a time: HH:MM[:SS], after YYYY-MM-DD or YYYY-DDD"},
        {{"--from", "12:30", "--to", "12:00", "2026355.log"},
         "crv-plot: --from '12:30' is not before --to '12:00'"},
        {{"-o", "day.jpg", "2026355.log"},
         "crv-plot: 'day.jpg': the picture's name must end in .png or .svg"},
        {{"-o", "no/such/dir.png", "2026355.log"},
         "crv-plot: no/such/dir.png: No such file or directory"},
        {{"-x", "2026355.log"}, "crv-plot: unknown option '-x'"},
        {{"--ymin", "30", "--ymax", "20", "2026355.log"},
         "crv-plot: --ymin '30' is not below --ymax '20'"},
        {{"--ymax", "20", "--ymin", "20", "2026355.log"},
         "crv-plot: --ymin '20' is not below --ymax '20'"},
        {{"--ymin", "warm", "2026355.log"}, "crv-plot: --ymin 'warm' is not a number of degrees"},
        {{"--ymax", "nan", "2026355.log"}, "crv-plot: --ymax 'nan' is not a number of degrees"},
        {{"--ymax", "1e999", "2026355.log"}, "crv-plot: --ymax '1e999' is not a number of degrees"},
        {{"--ymin", "", "2026355.log"}, "crv-plot: --ymin '' is not a number of degrees"},
        {{"2026355.log", "--ymin"}, "crv-plot: '--ymin' needs a value"},
        {{}, "crv-plot: no log file given"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // Only the first line is compared, so more text may follow it; without a newline, find
        // gives npos and the whole text is compared.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
        // Nothing is removed between cases, so a picture left by one case fails the later ones
        // too.
        EXPECT_FALSE(fs::exists(dir_ / "2026355.png")) << c.message;
    }
}

TEST_F(CrvPlot, HelpAndVersion) {
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the start only, so this checks a prefix and leaves the
    // rest of the help text free.
    EXPECT_EQ(r.out.rfind("Usage: crv-plot [-o OUT] [--from TIME] [--to TIME] [--ymin DEG] "
                          "[--ymax DEG]\n                LOGFILE...\n",
                          0),
              0u);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("crv-plot version ", 0), 0u);
}

}  // namespace

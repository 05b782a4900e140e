// crv-plot's drawing of a log that the real crv wrote against the simulated board.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e/support/crv_child.h"
#include "plot/plot.h"
#include "plot/support/svg_lines.h"

namespace {

using support::CrvChild;
using support::TempDir;

int records(const std::string& out) {
    int count = 0;
    for (std::size_t at = out.find("\r\n"); at != std::string::npos;
         at = out.find("\r\n", at + 2)) {
        ++count;
    }
    return count;
}

TEST(CrvPlotOfALog, EachSensorIsOneLineWithAPointForEachOfItsValues) {
    TempDir dir;
    CrvChild child({"1", "1"}, {{"PC_COM1", "board,period=100ms"}}, dir.path());
    // The banner's and the header's lines end in "\n" alone; each kept row in "\r\n".
    ASSERT_TRUE(child.waitFor([](const std::string& out) { return records(out) >= 6; }, 20000))
        << child.out() << child.err();
    child.typeCtrlC();
    // The logs are read only after the child has ended, so no record is added while they are
    // parsed.
    child.finish(20000);

    const std::vector<std::string> logs = dir.filesEndingWith(".log");
    ASSERT_FALSE(logs.empty());
    std::vector<plot::LogFile> files;
    for (const std::string& name : logs) {
        files.push_back(plot::parseLog(support::readFile(dir.file(name))));
        EXPECT_TRUE(files.back().skippedLines.empty()) << name;
    }
    const plot::Series series = plot::placeOnTimeAxis(files);
    ASSERT_GE(series.samples.size(), 6u);
    // The child was started with a rate of 1 second; here that interval has to come out of the
    // files alone.
    EXPECT_EQ(series.interval, 1);

    plot::Options options;
    options.format = plot::Format::kSvg;
    std::string svg;
    // draw returns its error message, empty on success, and puts the picture into svg.
    ASSERT_EQ(plot::draw(series, options, svg), "");
    const support::SvgLines lines = support::svgLines(svg);
    for (int i = 0; i < plot::kSensors; ++i) {
        // The pieces the records make: a run of values, ended by an empty field or a gap.
        std::vector<int> pieces;
        int valued = 0;
        bool open = false;
        for (const plot::Sample& s : series.samples) {
            // This test comes before the value is counted, so a sample that has a value and
            // follows a gap starts a new piece: three values with a gap before the third give {2,
            // 1}.
            if (!s.value[i] || s.breakBefore) {
                open = false;
            }
            if (s.value[i]) {
                ++valued;
                if (!open) {
                    pieces.push_back(0);
                }
                ++pieces.back();
                open = true;
            }
        }
        int records = 0;
        for (const plot::LogFile& file : files) {
            for (const plot::LogRecord& r : file.records) {
                records += r.value[i] ? 1 : 0;
            }
        }
        // The values are counted once on the time axis and once in the parsed records: placing
        // them must neither lose nor add one.
        EXPECT_EQ(valued, records);
        EXPECT_GT(records, 0) << "DS" << i + 1;
        // However many pieces a sensor's line has, they belong to one path, and each piece has as
        // many points as its run has values.
        EXPECT_EQ(lines.paths[i], 1) << "DS" << i + 1;
        EXPECT_EQ(lines.pieces[i], pieces) << "DS" << i + 1;
    }
}

}  // namespace

// The drawing library: reading records, placing them on the real-time axis (gaps, midnight,
// daylight-saving changes), the times of --from and --to, and the pictures it draws.
#include "plot/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "plot/support/svg_lines.h"

namespace {

// Central Europe's rule written out, so the tests need no time-zone database.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// A record line as the logger writes it, for the local time given.
std::string record(int yday, int hour, int minute, int second, const std::string& values,
                   int year = 2026) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d,%03d,%02d,%02d,%02d,", year, yday, hour, minute, second);
    return text + values + "\r\n";
}

// Records every `step` seconds of local time from..to (seconds of day), one day.
std::string day(int yday, int from, int to, int step, const std::string& values) {
    std::string text;
    for (int t = from; t < to; t += step) {
        text += record(yday, t / 3600, t / 60 % 60, t % 60, values);
    }
    return text;
}

plot::Series seriesOf(const std::vector<std::string>& texts) {
    std::vector<plot::LogFile> files;
    for (const std::string& text : texts) {
        files.push_back(plot::parseLog(text));
    }
    return plot::placeOnTimeAxis(files);
}

TEST(PlotRecords, WellFormedRecordsAreReadAndEveryOtherLineIsSkippedByNumber) {
    struct Case {
        const char* line;
        bool record;
    };
    const Case cases[] = {
        {"2026,355,14,03,30,21.44,18.69,25.31,4.06", true},
        {"2026,355,14,03,30,,-18.69,,", true},                 // empty fields, a frost
        {"2024,365,23,59,59,125.00,,,", true},                 // 31 December of a leap year
        {"2026,355,14,03,30,,,,", true},                       // a record with no value at all
        {"2026,355,14,03,30,21.44,18.69,25.31", false},        // eight fields
        {"2026,355,14,03,30,21.44,18.69,25.31,4.06,", false},  // ten
        {"2026,355,14,03,30,21.44,18.69,25.31,4.0", false},    // cut inside a value
        {"2026,355,14,03,30,21.44,nan,25.31,4.06", false},
        {"2026,355,14,3,30,21.44,18.69,25.31,4.06", false},  // a short time field
        {"2026,365,14,03,30,21.44,,,", false},               // day 365 of a common year
        {"2026,355,24,00,00,21.44,,,", false},
        {"2026,355,14,03,30, 21.44,,,", false},
        {"", false},
    };
    for (const Case& c : cases) {
        plot::LogRecord r;
        EXPECT_EQ(plot::parseRecord(c.line, r), c.record) << c.line;
    }
    plot::LogRecord r;
    ASSERT_TRUE(plot::parseRecord("2026,355,14,03,30,,-18.69,,4.06", r));
    EXPECT_EQ(r.year, 2026);
    EXPECT_EQ(r.yday, 355);
    EXPECT_EQ(r.hour * 3600 + r.minute * 60 + r.second, 14 * 3600 + 3 * 60 + 30);
    EXPECT_FALSE(r.value[0]);
    EXPECT_DOUBLE_EQ(*r.value[1], -18.69);
    EXPECT_FALSE(r.value[2]);
    EXPECT_DOUBLE_EQ(*r.value[3], 4.06);

    // Lines ended by CR LF or LF alone; a broken line 2, and a last line cut before its end.
    const plot::LogFile file =
        plot::parseLog(record(355, 0, 0, 0, "1.00,,,") + "2026,355,00\r\n" +
                       "2026,355,00,01,00,2.00,,,\n" + "2026,355,00,01,30,3.0");
    ASSERT_EQ(file.records.size(), 2u);
    EXPECT_EQ(file.records[0].line, 1);
    EXPECT_EQ(file.records[1].line, 3);
    EXPECT_EQ(file.skippedLines, (std::vector<int>{2, 4}));
}

TEST(PlotTimeAxis, LinesBreakAtGapsOfMoreThanThreeIntervalsAndJoinAcrossMidnight) {
    useZone("UTC");
    // Every 30 s, then gaps of 90 s (joined) and 91 s (broken); the next day follows at once.
    std::string first = day(100, 0, 300, 30, "1.00,,,");
    first += record(100, 0, 6, 0, "1.00,,,") + record(100, 0, 7, 31, "1.00,,,");
    first += day(100, 86340, 86400, 30, "1.00,,,");
    const std::string second = day(101, 0, 120, 30, "1.00,,,");
    const plot::Series series = seriesOf({second, first});  // given out of order
    EXPECT_EQ(series.interval, 30);
    std::vector<std::int64_t> breaks;
    for (std::size_t i = 0; i < series.samples.size(); ++i) {
        if (i > 0) {
            EXPECT_GT(series.samples[i].time, series.samples[i - 1].time);
        }
        if (series.samples[i].breakBefore) {
            breaks.push_back(series.samples[i].time % 86400);
        }
    }
    // 00:04:30 to 00:06:00 is 90 s (joined), 00:06:00 to 00:07:31 is 91 s, the last record of
    // the first day at 23:59:00 follows a long gap, and midnight joins the days.
    EXPECT_EQ(breaks, (std::vector<std::int64_t>{7 * 60 + 31, 86340}));
}

TEST(PlotTimeAxis, ADaylightSavingDayRunsInRealTime) {
    useZone(kCentralEurope);
    // 25 October 2026 (day 297): the clock goes back from 03:00 to 02:00, so 02:00 to 03:00
    // comes twice. 29 March 2026 (day 87): it goes on from 02:00 to 03:00.
    const std::string autumn =
        day(297, 0, 3 * 3600, 600, "1.00,,,") + day(297, 2 * 3600, 4 * 3600, 600, "1.00,,,");
    const std::string spring =
        day(87, 0, 2 * 3600, 600, "1.00,,,") + day(87, 3 * 3600, 5 * 3600, 600, "1.00,,,");
    for (const std::string& text : {autumn, spring}) {
        const plot::Series series = seriesOf({text});
        ASSERT_FALSE(series.samples.empty());
        for (std::size_t i = 1; i < series.samples.size(); ++i) {
            EXPECT_EQ(series.samples[i].time - series.samples[i - 1].time, 600) << i;
            EXPECT_FALSE(series.samples[i].breakBefore) << i;
        }
    }
}

TEST(PlotTimes, FromAndToTakeAClockTimeOrADateAndClockTime) {
    useZone(kCentralEurope);
    const plot::Series series =
        seriesOf({day(296, 0, 86400, 3600, "1.00,,,"), day(297, 0, 86400, 3600, "1.00,,,")});
    const std::int64_t day296 = series.samples.front().time;  // 24 October, local midnight
    struct Case {
        const char* text;
        bool end;
        std::int64_t want;  // seconds after day296's midnight; -1 = refused
    };
    const Case cases[] = {
        {"08:30", false, 8 * 3600 + 1800},
        {"08:30:15", false, 8 * 3600 + 1815},
        {"08:30", true, 86400 + 9 * 3600 + 1800},  // the last day, after the hour repeated
        {"24:00", true, 2 * 86400 + 3600},
        {"2026-296 12:00", true, 12 * 3600},
        {"2026-10-25 02:30", false, 86400 + 2 * 3600 + 1800},  // the first of the two 02:30
        {"2026-10-25T03:00", false, 86400 + 4 * 3600},
        {"8:30", false, -1},
        {"08:60", false, -1},
        {"24:30", true, -1},
        {"2026-02-30 08:00", false, -1},
        {"2026-365 08:00", false, -1},
        {"yesterday", false, -1},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<std::int64_t> time = plot::parseTime(c.text, series, c.end, error);
        if (c.want < 0) {
            EXPECT_FALSE(time) << c.text;
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        } else {
            ASSERT_TRUE(time) << c.text << ": " << error;
            EXPECT_EQ(*time - day296, c.want) << c.text;
        }
    }
}

// Records with the sensors' values or empty fields; DS2 stops for a while, DS4 has one value.
const std::string kFixture =
    record(200, 10, 0, 0, "20.00,15.00,,") + record(200, 10, 0, 30, "20.10,15.10,,") +
    record(200, 10, 1, 0, "20.20,,,4.00") + record(200, 10, 1, 30, "20.30,,,") +
    record(200, 10, 2, 0, "20.40,15.30,,") + record(200, 10, 2, 30, "20.50,15.40,,") +
    record(200, 10, 5, 0, "20.60,15.50,,");  // after a gap

TEST(PlotDraw, TheSvgHasOneLinePerSensorBrokenAtEmptyFieldsAndGaps) {
    useZone("UTC");
    const plot::Series series = seriesOf({kFixture});
    plot::Options options;
    options.format = plot::Format::kSvg;
    std::string svg;
    ASSERT_EQ(plot::draw(series, options, svg), "");
    ASSERT_EQ(svg.rfind("<?xml", 0), 0u);
    const plot_test::SvgLines lines = plot_test::svgLines(svg);
    EXPECT_EQ(lines.paths[0], 1);
    EXPECT_EQ(lines.pieces[0], (std::vector<int>{6, 1}));
    EXPECT_EQ(lines.paths[1], 1);
    EXPECT_EQ(lines.pieces[1], (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(lines.paths[2], 0);  // no value: no line, no legend entry
    EXPECT_EQ(lines.pieces[3], (std::vector<int>{1}));
}

TEST(PlotDraw, ThePngHasTheSizeAskedForAndShowsTheLines) {
    useZone("UTC");
    const plot::Series series = seriesOf({day(200, 0, 86400, 30, "21.00,-15.00,85.00,")});
    plot::Options options;
    options.width = 900;
    options.height = 450;
    std::string png;
    ASSERT_EQ(plot::draw(series, options, png), "");
    struct Reader {
        const std::string* bytes;
        std::size_t at;
    } reader{&png, 0};
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->at + length > r->bytes->size()) {
                return CAIRO_STATUS_READ_ERROR;
            }
            r->bytes->copy(reinterpret_cast<char*>(data), length, r->at);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 900);
    EXPECT_EQ(cairo_image_surface_get_height(image), 450);
    // Left of the legend, each drawn sensor's colour covers a line across the picture; DS4
    // (no values) is not there.
    int near[plot::kSensors] = {};
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < 450; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            data + y * cairo_image_surface_get_stride(image));
        for (int x = 0; x < 900 - 160; ++x) {
            const int red = row[x] >> 16 & 0xff, green = row[x] >> 8 & 0xff, blue = row[x] & 0xff;
            for (int i = 0; i < plot::kSensors; ++i) {
                const plot::Colour& c = plot::kSensorColours[i];
                near[i] += std::abs(red - c.red * 255) + std::abs(green - c.green * 255) +
                               std::abs(blue - c.blue * 255) <
                           30;
            }
        }
    }
    cairo_surface_destroy(image);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(near[i], 600) << "DS" << i + 1;
    }
    EXPECT_EQ(near[3], 0);
}

// An SVG without the numbers the SVG writer gives its glyphs, clips and surfaces, which count
// up across the process.
std::string withoutIds(const std::string& svg) {
    std::string out;
    for (std::size_t i = 0; i < svg.size();) {
        bool id = false;
        for (const char* prefix :
             {"glyph", "surface", "clip", "mask", "pattern", "image", "source"}) {
            if (svg.compare(i, std::strlen(prefix), prefix) == 0) {
                out += prefix;
                i += std::strlen(prefix);
                while (i < svg.size() &&
                       (std::isdigit(static_cast<unsigned char>(svg[i])) || svg[i] == '-')) {
                    ++i;
                }
                id = true;
                break;
            }
        }
        if (!id) {
            out += svg[i++];
        }
    }
    return out;
}

// The library keeps no state between calls: threads drawing at once draw what one draws alone.
TEST(PlotDraw, ThreadsDrawingAtOnceGetTheSamePictures) {
    useZone(kCentralEurope);
    const plot::Series series = seriesOf({day(297, 0, 86400, 30, "21.00,,-3.50,"), kFixture});
    std::string alone[2];
    plot::Options svg;
    svg.format = plot::Format::kSvg;
    ASSERT_EQ(plot::draw(series, plot::Options{}, alone[0]), "");
    ASSERT_EQ(plot::draw(series, svg, alone[1]), "");
    std::string drawn[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(
            [&, i] { plot::draw(series, i % 2 == 0 ? plot::Options{} : svg, drawn[i]); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(i % 2 == 0 ? drawn[i] == alone[0]
                               : withoutIds(drawn[i]) == withoutIds(alone[1]))
            << "thread " << i;
    }
}

TEST(PlotDraw, NothingToDrawIsAnError) {
    useZone("UTC");
    std::string image = "old";
    EXPECT_EQ(plot::draw(seriesOf({""}), plot::Options{}, image), "no records to draw");
    EXPECT_TRUE(image.empty());
    plot::Options options;
    options.from = 0;
    options.to = 1;
    EXPECT_EQ(plot::draw(seriesOf({kFixture}), options, image),
              "no records between the times given");
}

}  // namespace

// The drawing library: reading records, placing them on the real-time axis (gaps, midnight,
// daylight-saving changes), the times of --from and --to, and the pictures it draws.
#include "plot/plot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <tuple>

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
        {"2026,355,14,03,30,21.44,nan,-nan,inf", true},        // "%.2f" of values that are not
        {"2026,355,14,03,30,-inf,,,", true},                   // finite numbers
        {"2026,355,14,03,30,NaN,,,", false},
        {"2026,355,14,03,30,infinity,,,", false},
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

TEST(PlotRecords, RecordsDatedFarFromTheFilesOthersAreLeftOutByLine) {
    struct Case {
        std::vector<std::pair<int, int>> dates;  // year and day of each record, in file order
        std::vector<int> distant;                // their lines
    };
    const Case cases[] = {
        {{{0, 0}, {9999, 364}}, {2}},                // a tie: the first in the file stays
        {{{2026, 355}, {0, 0}, {2026, 355}}, {2}},   // a clock that was wrong once
        {{{2026, 0}, {2026, 31}, {2026, 62}}, {}},   // 31 days apart at most: together
        {{{2026, 0}, {2026, 33}, {2026, 34}}, {1}},  // the larger run stays
        {{{2026, 355}, {2030, 1}, {2026, 356}}, {2}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const auto& [year, yday] : c.dates) {
            text += record(yday, 12, 0, 0, "1.00,,,", year);
        }
        const plot::LogFile file = plot::parseLog(text);
        EXPECT_EQ(file.distantLines, c.distant) << text;
        EXPECT_EQ(file.records.size() + file.distantLines.size(), c.dates.size());
        EXPECT_TRUE(file.skippedLines.empty());
    }
    // The first and the last second a log can name, on the real-time axis.
    useZone("UTC");
    for (const auto& [line, time] : {std::pair{"0000,000,00,00,00,1.00,,,\r\n", -62167219200LL},
                                     std::pair{"9999,364,23,59,59,1.00,,,\r\n", 253402300799LL}}) {
        const plot::Series series = seriesOf({line});
        ASSERT_EQ(series.samples.size(), 1u);
        EXPECT_EQ(series.samples[0].time, time) << line;
    }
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
    const support::SvgLines lines = support::svgLines(svg);
    EXPECT_EQ(lines.paths[0], 1);
    EXPECT_EQ(lines.pieces[0], (std::vector<int>{6, 1}));
    EXPECT_EQ(lines.paths[1], 1);
    EXPECT_EQ(lines.pieces[1], (std::vector<int>{2, 2, 1}));
    EXPECT_EQ(lines.paths[2], 0);  // no value: no line, no legend entry
    EXPECT_EQ(lines.pieces[3], (std::vector<int>{1}));
}

// A PNG's pixels as red, green and blue, and the frame of its plot area, found as the columns
// and rows mostly in the frame's grey.
struct Png {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB
    int left = -1, right = -1, top = -1, bottom = -1;

    std::uint32_t at(int x, int y) const { return pixels[y * width + x]; }
    // Near the colour (within 30 of 255 over red, green and blue together).
    bool near(int x, int y, const plot::Colour& c) const {
        const std::uint32_t p = at(x, y);
        return std::abs(static_cast<int>(p >> 16 & 0xff) - c.red * 255) +
                   std::abs(static_cast<int>(p >> 8 & 0xff) - c.green * 255) +
                   std::abs(static_cast<int>(p & 0xff) - c.blue * 255) <
               30;
    }
    bool sensor(int x, int y, int i) const { return near(x, y, plot::kSensorColours[i]); }
};

Png decoded(const std::string& png) {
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
    Png out;
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
        out.width = cairo_image_surface_get_width(image);
        out.height = cairo_image_surface_get_height(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        for (int y = 0; y < out.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                data + y * cairo_image_surface_get_stride(image));
            out.pixels.insert(out.pixels.end(), row, row + out.width);
        }
        for (auto& p : out.pixels) {
            p &= 0xffffff;
        }
    }
    cairo_surface_destroy(image);
    const plot::Colour frame{0.45, 0.45, 0.45};
    for (int x = 0; x < out.width; ++x) {
        int count = 0;
        for (int y = 0; y < out.height; ++y) {
            count += out.near(x, y, frame);
        }
        if (count > out.height / 2) {
            (out.left < 0 ? out.left : out.right) = x;
        }
    }
    for (int y = 0; y < out.height; ++y) {
        int count = 0;
        for (int x = 0; x < out.width; ++x) {
            count += out.near(x, y, frame);
        }
        if (count > out.width / 2) {
            (out.top < 0 ? out.top : out.bottom) = y;
        }
    }
    return out;
}

Png drawnPng(const plot::Series& series, plot::Options options) {
    options.format = plot::Format::kPng;
    std::string png;
    EXPECT_EQ(plot::draw(series, options, png), "");
    return decoded(png);
}

TEST(PlotDraw, ThePngHasTheSizeAskedForAndShowsTheLines) {
    useZone("UTC");
    const plot::Series series = seriesOf({day(200, 0, 86400, 30, "21.00,-15.00,85.00,")});
    plot::Options options;
    options.width = 900;
    options.height = 450;
    const Png png = drawnPng(series, options);
    EXPECT_EQ(png.width, 900);
    EXPECT_EQ(png.height, 450);
    // Left of the legend, each drawn sensor's colour covers a line across the picture; DS4
    // (no values) is not there.
    int near[plot::kSensors] = {};
    for (int y = 0; y < 450; ++y) {
        for (int x = 0; x < 900 - 160; ++x) {
            for (int i = 0; i < plot::kSensors; ++i) {
                near[i] += png.sensor(x, y, i);
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(near[i], 600) << "DS" << i + 1;
    }
    EXPECT_EQ(near[3], 0);
}

// A day that swings from -10 to 50 degrees and back, DS1 and DS2 a degree apart.
std::string swingingDay() {
    std::string text;
    for (int t = 0; t < 86400; t += 60) {
        const double v = 20 + 30 * std::sin(t / 86400.0 * 2 * M_PI);
        char values[48];
        std::snprintf(values, sizeof values, "%.2f,%.2f,,", v, v + 1);
        text += record(200, t / 3600, t / 60 % 60, t % 60, values);
    }
    return text;
}

TEST(PlotDraw, TheLinesOfAWindowStayInsideTheFrame) {
    useZone("UTC");
    const plot::Series series = seriesOf({swingingDay()});
    const std::int64_t midnight = series.samples.front().time;
    struct Case {
        const char* what;
        std::optional<double> ymin, ymax;
    };
    // The window cuts the lines left and right; the degrees given (the values run from 28 to
    // 47 in the window), also top and bottom.
    const Case cases[] = {{"fitted", {}, {}}, {"fixed", 30.0, 40.0}};
    for (const Case& c : cases) {
        plot::Options options;
        options.from = midnight + 3600 + 10;  // between two records
        options.to = midnight + 4 * 3600 + 10;
        options.ymin = c.ymin;
        options.ymax = c.ymax;
        const Png png = drawnPng(series, options);
        ASSERT_GT(png.left, 0) << c.what;
        ASSERT_GT(png.bottom, png.top) << c.what;
        int inside = 0;
        int outside = 0;
        for (int y = 0; y < png.height; ++y) {
            for (int x = 0; x < png.right + 10; ++x) {  // the legend's swatches lie beyond
                for (int i = 0; i < 2; ++i) {
                    if (png.sensor(x, y, i)) {
                        const bool in =
                            x >= png.left && x <= png.right && y >= png.top && y <= png.bottom;
                        (in ? inside : outside) += 1;
                    }
                }
            }
        }
        EXPECT_EQ(outside, 0) << c.what;
        EXPECT_GT(inside, 400) << c.what;
    }
}

// The rows DS1's line covers inside the frame, as parts of the frame's height from its bottom.
std::pair<double, double> rowsOfDs1(const Png& png) {
    int lowest = -1;
    int highest = png.height;
    for (int y = png.top + 1; y < png.bottom; ++y) {
        for (int x = png.left + 1; x < png.right; ++x) {
            if (png.sensor(x, y, 0)) {
                lowest = std::max(lowest, y);
                highest = std::min(highest, y);
            }
        }
    }
    const double height = png.bottom - png.top;
    return {(png.bottom - lowest) / height, (png.bottom - highest) / height};
}

TEST(PlotDraw, TheDegreeAxisFitsTheWindowsValuesOrTheEndsGiven) {
    useZone("UTC");
    // Inside the window DS1 goes from 20 to 24 degrees; before and after it, 0 and 40.
    const std::string text =
        day(200, 0, 36000, 60, "0.00,,,") + day(200, 36000, 36600, 60, "20.00,,,") +
        day(200, 36600, 37200, 60, "24.00,,,") + day(200, 37200, 86400, 60, "40.00,,,");
    const plot::Series series = seriesOf({text});
    const std::int64_t midnight = series.samples.front().time;
    plot::Options options;
    options.from = midnight + 36000;
    options.to = midnight + 37140;
    auto [low, high] = rowsOfDs1(drawnPng(series, options));
    EXPECT_GT(low, 0.03);  // a margin above and below
    EXPECT_LT(high, 0.97);
    EXPECT_GT(high - low, 0.5) << "the values fill the height";

    // A steady 25 degrees on the axis given, or with one end given and the other fitted.
    const plot::Series steady = seriesOf({day(200, 0, 86400, 300, "25.00,,,")});
    struct Case {
        std::optional<double> ymin, ymax;
        double at;  // where 25 lies, as a part of the height from the bottom
    };
    const Case cases[] = {
        {20.0, 30.0, 0.5},
        {24.5, 25.5, 0.5},
        {15.0, {}, 10 / 11.5},  // fitted: 23.5 to 26.5, so the top stays at 26.5
        {{}, 25.5, 2.5 / 3.0},  // the bottom goes down to keep the fitted span of 3
    };
    for (const Case& c : cases) {
        plot::Options fixed;
        fixed.ymin = c.ymin;
        fixed.ymax = c.ymax;
        std::tie(low, high) = rowsOfDs1(drawnPng(steady, fixed));
        EXPECT_NEAR((low + high) / 2, c.at, 0.01)
            << c.ymin.value_or(NAN) << " " << c.ymax.value_or(NAN);
    }
    std::string image;
    plot::Options reversed;
    reversed.ymin = 30;
    reversed.ymax = 20;
    EXPECT_NE(plot::draw(steady, reversed, image), "");
    EXPECT_TRUE(image.empty());
}

TEST(PlotDraw, TheTitleNamesTheDaysAndTheWindowsTimes) {
    useZone("UTC");
    const plot::Series series =
        seriesOf({day(355, 0, 86400, 300, "1.00,,,"), day(356, 0, 86400, 300, "1.00,,,")});
    const plot::Series oneDay = seriesOf({day(355, 0, 86400, 300, "1.00,,,")});
    struct Case {
        const plot::Series* series;
        const char* from;  // "" = none
        const char* to;
        const char* title;
    };
    const Case cases[] = {
        {&oneDay, "", "", "Temperatures on Tue 22 Dec 2026 (2026-355)"},
        {&series, "", "",
         "Temperatures from Tue 22 Dec 2026 (2026-355) to Wed 23 Dec 2026 (2026-356)"},
        {&series, "10:00", "2026-355 13:00:30",
         "Temperatures on Tue 22 Dec 2026 (2026-355), 10:00 to 13:00:30"},
        {&series, "22:00", "02:00",
         "Temperatures from Tue 22 Dec 2026 (2026-355) 22:00 to Wed 23 Dec 2026 (2026-356) 02:00"},
        {&series, "12:00", "2026-355 24:00",
         "Temperatures on Tue 22 Dec 2026 (2026-355), 12:00 to 24:00"},
        {&oneDay, "", "12:00", "Temperatures on Tue 22 Dec 2026 (2026-355), 00:00 to 12:00"},
    };
    for (const Case& c : cases) {
        plot::Options options;
        std::string error;
        if (*c.from != '\0') {
            options.from = plot::parseTime(c.from, *c.series, false, error);
        }
        if (*c.to != '\0') {
            options.to = plot::parseTime(c.to, *c.series, true, error);
        }
        EXPECT_EQ(plot::title(*c.series, options), c.title) << error;
    }
}

TEST(PlotDraw, AWindowsSvgHoldsItsPointsAndOneOnEitherSide) {
    useZone("UTC");
    const plot::Series series = seriesOf({day(200, 0, 86400, 30, "21.00,,,")});
    const std::int64_t midnight = series.samples.front().time;
    plot::Options options;
    options.format = plot::Format::kSvg;
    std::string whole;
    ASSERT_EQ(plot::draw(series, options, whole), "");
    options.from = midnight + 10 * 3600;
    options.to = midnight + 13 * 3600;
    std::string window;
    ASSERT_EQ(plot::draw(series, options, window), "");
    EXPECT_NE(window.find("width=\"1200px\" height=\"600px\""), std::string::npos)
        << window.substr(0, 300);
    // 10:00:00 to 13:00:00 holds 361 records; the lines run to 09:59:30 and 13:00:30, cut at
    // the frame's edges.
    EXPECT_EQ(support::svgLines(window).pieces[0], std::vector<int>{363});
    EXPECT_LT(window.size(), whole.size() / 2);
}

// Values no sensor measures, as a log can still hold them: with the largest double and its
// negative the range's arithmetic would overflow in double.
std::string largest(bool negative) {
    char text[400];
    std::snprintf(text, sizeof text, "%s%.2f", negative ? "-" : "", 1.7976931348623157e308);
    return text;
}

TEST(PlotDraw, AnyValueALogCanHoldIsDrawnWithLabelsThatFit) {
    useZone("UTC");
    struct Case {
        const char* what;
        std::string values;      // of each record, DS1 rising with the record's number where "+"
        std::vector<int> lines;  // the sensors drawn as lines
    };
    const std::string e300 = "1" + std::string(300, '0') + ".00";
    const Case cases[] = {
        {"2^52 and more", "+5000000000000000.00,5000000000000000.00,,", {0, 1}},
        {"1e20, constant", "100000002004087734272.00,,,", {0}},
        {"1e300 and -1e300", e300 + ",-" + e300 + ",,", {0, 1}},
        {"the largest doubles", largest(false) + "," + largest(true) + ",,", {0, 1}},
        {"not numbers", "-nan,inf,21.00,-inf", {2}},
        {"nothing but nan", "nan,nan,nan,nan", {}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (int t = 0; t < 86400; t += 300) {
            std::string values = c.values;
            if (values[0] == '+') {  // 2^52 and more, each record a few units higher
                values = std::to_string(5000000000000000LL + t / 100) + ".00" +
                         values.substr(values.find(','));
            }
            text += record(200, t / 3600, t / 60 % 60, t % 60, values);
        }
        const plot::Series series = seriesOf({text});
        ASSERT_EQ(series.samples.size(), 288u) << c.what;
        plot::Options options;
        options.format = plot::Format::kSvg;
        std::string svg;
        ASSERT_EQ(plot::draw(series, options, svg), "") << c.what;
        EXPECT_LT(svg.size(), 400000u) << c.what;
        const support::SvgLines lines = support::svgLines(svg);
        for (int i = 0; i < plot::kSensors; ++i) {
            const bool drawn = std::find(c.lines.begin(), c.lines.end(), i) != c.lines.end();
            EXPECT_EQ(lines.pieces[i], drawn ? std::vector<int>{288} : std::vector<int>{})
                << c.what << ", DS" << i + 1;
        }
        // The degree labels and the legend's ranges fit in the picture: nothing dark at its
        // left or right edge, where a label too long would run out.
        const Png png = drawnPng(series, plot::Options{});
        ASSERT_GT(png.left, 0) << c.what;
        int cut = 0;
        for (int y = 0; y < png.height; ++y) {
            for (int x : {0, 1, 2, png.width - 3, png.width - 2, png.width - 1}) {
                cut += (png.at(x, y) & 0xff) < 160;
            }
        }
        EXPECT_EQ(cut, 0) << c.what;
    }
}

TEST(PlotDraw, AWindowOfTenThousandYearsDrawsAFewLabelsAtOnce) {
    useZone("UTC");
    const plot::Series series = seriesOf({day(200, 0, 86400, 30, "21.00,18.00,,")});
    plot::Options options;
    options.format = plot::Format::kSvg;
    options.from = -62167219200;  // 0000-000 00:00
    options.to = 253402300800;    // 9999-364 24:00
    std::string svg;
    ASSERT_EQ(plot::draw(series, options, svg), "");
    // Each of the day's points is still there, on a year axis of a few labels.
    EXPECT_EQ(support::svgLines(svg).pieces[0], std::vector<int>{2880});
    EXPECT_LT(svg.size(), 1000000u);
    EXPECT_EQ(plot::title(series, options),
              "Temperatures from Sat 01 Jan 0 (0000-000) 00:00 to Fri 31 Dec 9999 (9999-364) "
              "24:00");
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

// Drawing the daily log files: the records of one or more days read from memory, placed on one
// real-time axis, and drawn as an SVG or PNG image into memory.
//
// The library keeps no state of its own between calls: every call works on what it is given
// and on local objects, so several threads may draw at once. Local time follows the process's
// time-zone setting (TZ), as the logger's own records do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plot {

inline constexpr int kSensors = 4;  // DS1 to DS4

// One record of a log file, as the logger writes it:
// "2026,355,14,03,30,21.44,18.69,25.31,4.06" and a line end (CR LF; LF alone is taken too).
// A field is a value as "%.2f" prints it, or "nan", "-nan", "inf", "-inf" as it prints a value
// that is not a number or is infinite: such a value is kept (NaN or infinity) but not drawn.
struct LogRecord {
    int year = 0;
    int yday = 0;  // day of the year, 0 = 1 January
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::array<std::optional<double>, kSensors> value;  // degrees Celsius; none = empty field
    int line = 0;                                       // 1-based line number in its file
};

// One record as text; false when it is not a whole, well-formed record.
bool parseRecord(std::string_view line, LogRecord& record);

// A log file's records in file order, and the lines that were not records (malformed, or the
// last line cut short before its line end).
//
// A logger writes one file a day, so records of one file dated far from the others (a clock
// that was wrong, a file put together by hand) would stretch the time axis over years: the
// file's records are taken in runs of dates with no gap of more than kDistantDays between
// them, the run with the most records is kept (the first in the file on a tie), and the lines
// of the others are listed apart.
inline constexpr int kDistantDays = 31;
struct LogFile {
    std::vector<LogRecord> records;
    std::vector<int> skippedLines;
    std::vector<int> distantLines;  // whole records left out for their dates, by line number
};
LogFile parseLog(std::string_view text);

// A record placed on the real-time axis.
struct Sample {
    std::int64_t time = 0;  // seconds since the epoch
    std::array<std::optional<double>, kSensors> value;
    bool breakBefore = false;  // the lines do not join this sample to the one before
};

// The samples of one or more log files in time order. Local times are turned into real time
// in each file's order, so the hour a daylight-saving change repeats comes after the first
// one. Lines break where records are missing for more than kGapIntervals recording intervals,
// the interval of a file being the most common spacing of its records.
inline constexpr int kGapIntervals = 3;
struct Series {
    std::vector<Sample> samples;
    std::int64_t interval = 0;  // the most common spacing, seconds (0 with fewer than 2 records)
};
Series placeOnTimeAxis(std::span<const LogFile> files);

// A time given on the command line, in local time: "HH:MM[:SS]" on the first day of the
// series (for a start) or on its last day (for an end), or with a date before it,
// "YYYY-MM-DD HH:MM[:SS]" or "YYYY-DDD HH:MM[:SS]" (the day of the year as in the log, 000 =
// 1 January). A time that a daylight-saving change repeats means its first occurrence.
// Gives the time in seconds since the epoch, or nothing with a reason in error.
std::optional<std::int64_t> parseTime(std::string_view text, const Series& series, bool end,
                                      std::string& error);

enum class Format { kPng, kSvg };

// The picture's size is bounded: kMinWidth by kMinHeight pixels at least, for the axes'
// labels to fit, and kMaxWidth by kMaxHeight at most, for the memory an image takes.
inline constexpr int kMinWidth = 400;
inline constexpr int kMinHeight = 250;
inline constexpr int kMaxWidth = 4000;
inline constexpr int kMaxHeight = 4000;

struct Options {
    Format format = Format::kPng;
    int width = 1200;  // pixels, in PNG and SVG alike
    int height = 600;
    // The axes' labels, pixels; the legend's names are one larger, its ranges two smaller.
    double fontSize = 12;
    std::optional<std::int64_t> from;  // seconds since the epoch; none = the first sample
    std::optional<std::int64_t> to;    // none = the last sample
    // The degree axis's ends; none = fitted to the values drawn. When one is given, the other
    // is fitted and kept on its side.
    std::optional<double> ymin;
    std::optional<double> ymax;
};

// The colour of each sensor's line, red, green and blue from 0 to 1.
struct Colour {
    double red, green, blue;
};
extern const std::array<Colour, kSensors> kSensorColours;

// Draws the series between options.from and options.to into image (the bytes of a PNG or SVG
// file). Lines are clipped to the plot's frame, and the image holds only the samples inside
// the window and the one on either side that the lines run to. The degree axis fits the finite
// values inside the window with a margin (at least 2 degrees, and a millionth of the values'
// size) unless ymin or ymax fix it. The title names the days drawn, with the times when a
// window is given. Time and memory are bounded by the samples inside the window and the size
// of the picture, whatever the values and however long the window: the axes' steps grow from
// seconds to thousands of years. Gives an empty string, or what went wrong (nothing to draw,
// a size or a degree range that cannot be drawn, a drawing failure), with image left empty.
std::string draw(const Series& series, const Options& options, std::string& image);

// The title draw gives the picture: "Temperatures on Tue 22 Dec 2026 (2026-355)", or "from"
// one day "to" another; with a window, the clock times of its ends as well, a window that
// ends at midnight ending at 24:00 of the day before. Empty when there is nothing to draw.
std::string title(const Series& series, const Options& options);

}  // namespace plot

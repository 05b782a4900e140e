// Drawing a series with cairo into memory: a PNG or SVG of the temperatures against local
// time, one line per sensor, with hour and degree axes, a legend and the day(s) in the title.
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <span>

#include "plot/calendar.h"
#include "plot/plot.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOT_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLOT_LEAK_CHECKED 1
#endif
#ifdef PLOT_LEAK_CHECKED
// fontconfig, which cairo's text goes through, keeps its caches for the life of the process in
// a form the leak checker cannot follow: in sanitizer builds they are not reported as leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif

namespace plot {

// Colours that stay apart for readers with the common colour-vision deficiencies.
const std::array<Colour, kSensors> kSensorColours = {{
    {0.000, 0.447, 0.698},  // DS1 blue
    {0.835, 0.369, 0.000},  // DS2 vermilion
    {0.000, 0.620, 0.451},  // DS3 bluish green
    {0.800, 0.475, 0.655},  // DS4 reddish purple
}};

namespace {

constexpr double kMarginLeft = 72;    // at least: the degree labels and the axis's name
constexpr double kAxisNameRoom = 30;  // left of the degree labels: the axis's name
constexpr double kMarginRight = 150;  // the legend
constexpr double kMarginTop = 56;
constexpr double kMarginBottom = 62;  // hour labels, and the dates when there are several days
constexpr double kLineWidth = 1.6;
constexpr double kDotRadius = 2.6;       // a sample on a piece of line too short to be seen
constexpr double kShortPiece = 8;        // pixels wide
constexpr double kMinLabelSpacing = 64;  // pixels between two time labels at least
constexpr double kShortestSpan = 60;     // seconds: the time axis spans at least this
constexpr double kTitleSize = 16;
// The fitted degree axis spans at least 2 degrees, and at least a millionth of the values'
// size, so that its labels stay apart in a few digits however large the values are.
constexpr long double kMinDegreeSpan = 2;
constexpr long double kMinRelativeSpan = 1e-6L;
constexpr int kMaxDegreeTicks = 40;  // a fixed range that cannot be cut in steps: its ends only

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::tm localOf(std::int64_t time) {
    const std::time_t t = time;
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

std::string formatted(const char* format, const std::tm& local) {
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// The real time of local midnight starting a month, counted in months from January of year 0.
std::int64_t monthStart(std::int64_t month) {
    const std::int64_t year = floorDiv(month, 12);
    const std::int64_t clock =
        daysFromCivil(year, static_cast<int>(month - year * 12) + 1, 1) * 86400;
    const std::int64_t guess = clock - localOf(clock).tm_gmtoff;
    return clock - localOf(guess).tm_gmtoff;
}

// The plot area and the mapping of time and degrees onto it. Degrees are mapped in long
// double, so that any two values a log can hold give a finite position, however far outside
// a fixed degree range a value lies.
struct Frame {
    double left, right, top, bottom;
    double fontSize;     // the axes' labels, pixels
    double t0, t1;       // seconds since the epoch at left and right
    long double v0, v1;  // degrees at bottom and top
    long double x(double t) const { return left + (t - t0) / (t1 - t0) * (right - left); }
    long double y(long double v) const { return bottom - (v - v0) / (v1 - v0) * (bottom - top); }
};

// A step of 1, 2, 2.5 or 5 times a power of ten, at least raw; 0 when raw is too small to
// have one.
long double niceStep(long double raw) {
    if (!(raw >= std::numeric_limits<double>::min())) {
        return 0;
    }
    const long double power = std::pow(10.0L, std::floor(std::log10(raw)));
    for (long double m : {1.0L, 2.0L, 2.5L, 5.0L}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10 * power;
}

void setColour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgb(cr, c.red, c.green, c.blue);
}

double textWidth(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

void showText(cairo_t* cr, const std::string& text, double x, double y, double alignX,
              double alignY) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - e.width * alignX, y - e.y_bearing - e.height * alignY);
    cairo_show_text(cr, text.c_str());
}

// Text at a font size, made smaller as far as it must be to fit in width. Glyphs are fitted
// to the pixel grid, so a text's width does not shrink in step with its size: a few tries.
void showFitted(cairo_t* cr, const std::string& text, double size, double width, double x, double y,
                double alignX, double alignY) {
    cairo_set_font_size(cr, size);
    for (int i = 0; i < 8 && textWidth(cr, text) > width; ++i) {
        size *= std::max(0.5, std::min(0.95, width / textWidth(cr, text)));
        cairo_set_font_size(cr, size);
    }
    showText(cr, text, x, y, alignX, alignY);
}

// The degree axis: its ends, and the values and labels of its lines.
struct DegreeAxis {
    long double v0 = 0, v1 = 1;
    std::vector<std::pair<long double, std::string>> lines;
};

// The range that holds low to high with a margin of 5% on either side, on whole steps.
void fit(long double low, long double high, DegreeAxis& axis) {
    const long double middle = (low + high) / 2;
    const long double half =
        std::max({(high - low) / 2, kMinDegreeSpan / 2, std::fabs(middle) * kMinRelativeSpan / 2}) *
        1.1L;
    const long double step = niceStep(half / 3);
    axis.v0 = std::floor((middle - half) / step) * step;
    axis.v1 = std::ceil((middle + half) / step) * step;
}

// Labels written so that neighbours differ: fixed decimals for everyday values, else
// scientific with as many digits as the step needs. The count of lines is the range over the
// step, never the sum of steps, so a step too small to change a large value still ends.
void labelLines(DegreeAxis& axis) {
    long double step = niceStep((axis.v1 - axis.v0) / 6);
    const long double first = step > 0 ? std::ceil(axis.v0 / step - 1e-9L) : 0;
    const long double last = step > 0 ? std::floor(axis.v1 / step + 1e-9L) : -1;
    std::vector<long double> values;
    if (step > 0 && last >= first && last - first <= kMaxDegreeTicks) {
        for (int i = 0; i <= static_cast<int>(last - first); ++i) {
            values.push_back((first + i) * step);
        }
    } else {
        step = axis.v1 - axis.v0;
        values = {axis.v0, axis.v1};
    }
    const int exponent = static_cast<int>(std::floor(std::log10(step) + 1e-9L));
    const long double mantissa = step / std::pow(10.0L, exponent);
    const int extra = std::fabs(mantissa - 2.5L) < 0.01L ? 1 : 0;  // 2.5 needs a digit more
    const long double largest = std::max(std::fabs(axis.v0), std::fabs(axis.v1));
    const int decimals = std::max(0, extra - exponent);
    const bool fixed = largest < 1e7L && decimals <= 6;
    const int digits =
        largest > 0
            ? std::clamp(static_cast<int>(std::floor(std::log10(largest))) - exponent + extra, 0,
                         17)
            : 0;
    for (const long double v : values) {
        char label[64];
        if (std::fabs(v) < step / 1000) {
            std::snprintf(label, sizeof label, "0");
        } else if (fixed) {
            std::snprintf(label, sizeof label, "%.*Lf", decimals, v);
        } else {
            std::snprintf(label, sizeof label, "%.*Le", digits, v);
        }
        axis.lines.emplace_back(std::fabs(v) < step / 1000 ? 0.0L : v, label);
    }
}

void drawDegreeAxis(cairo_t* cr, const Frame& f, const DegreeAxis& axis, double labelSize) {
    for (const auto& [v, label] : axis.lines) {
        const double y = std::round(static_cast<double>(f.y(v))) + 0.5;
        const double grey = v == 0 ? 0.55 : 0.88;
        cairo_set_source_rgb(cr, grey, grey, grey);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, f.left, y);
        cairo_line_to(cr, f.right, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_set_font_size(cr, labelSize);
        showText(cr, label, f.left - 8, y, 1.0, 0.5);
    }
    cairo_save(cr);
    cairo_translate(cr, 18, (f.top + f.bottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_set_font_size(cr, f.fontSize);
    showText(cr, "temperature, \u00b0C", 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

// A step of the time axis: seconds, or calendar months (a year is 12).
struct TimeStep {
    std::int64_t seconds;
    int months;
    double length() const { return seconds > 0 ? seconds : months * 2629746.0; }  // on average
};
constexpr TimeStep kTimeSteps[] = {
    {5, 0},     {10, 0},    {15, 0},     {30, 0},     {60, 0},    {120, 0},   {300, 0},
    {600, 0},   {900, 0},   {1800, 0},   {3600, 0},   {7200, 0},  {10800, 0}, {21600, 0},
    {43200, 0}, {86400, 0}, {172800, 0}, {604800, 0}, {0, 1},     {0, 2},     {0, 3},
    {0, 6},     {0, 12},    {0, 24},     {0, 60},     {0, 120},   {0, 240},   {0, 600},
    {0, 1200},  {0, 2400},  {0, 6000},   {0, 12000},  {0, 24000}, {0, 60000}, {0, 120000},
};

void timeLine(cairo_t* cr, const Frame& f, double x, double grey) {
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x, f.top);
    cairo_line_to(cr, x, f.bottom);
    cairo_stroke(cr);
}

// Months or years: a line and a label at the start of every step-th month, counted from
// January of year 0.
void drawCalendarAxis(cairo_t* cr, const Frame& f, int months) {
    const std::tm start = localOf(static_cast<std::int64_t>(std::floor(f.t0)));
    const std::int64_t month = (start.tm_year + 1900LL) * 12 + start.tm_mon;
    double labelEnd = -INFINITY;
    for (std::int64_t m = floorDiv(month, months) * months;; m += months) {
        const std::int64_t t = monthStart(m);
        if (t < f.t0) {
            continue;
        }
        if (t > f.t1) {
            break;
        }
        const double x = std::round(static_cast<double>(f.x(static_cast<double>(t)))) + 0.5;
        timeLine(cr, f, x, 0.88);
        const std::tm local = localOf(t);
        const std::string year = std::to_string(local.tm_year + 1900LL);
        const std::string label = months < 12 ? formatted("%b ", local) + year : year;
        if (x - textWidth(cr, label) / 2 > labelEnd + 6) {
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            showText(cr, label, x, f.bottom + 8, 0.5, 0.0);
            labelEnd = x + textWidth(cr, label) / 2;
        }
    }
}

// Time labels at the local clock's round steps. The axis is real time, so on a day of a
// daylight-saving change the repeated hour's labels come twice and the skipped hour's not at
// all. Midnights get a darker line, and with several days each day's date is written under
// its part of the axis. Steps of a month or more go by the calendar.
void drawTimeAxis(cairo_t* cr, const Frame& f) {
    const double perSecond = (f.right - f.left) / (f.t1 - f.t0);
    TimeStep chosen = kTimeSteps[std::size(kTimeSteps) - 1];
    for (const TimeStep& s : kTimeSteps) {
        if (s.length() * perSecond >= kMinLabelSpacing) {
            chosen = s;
            break;
        }
    }
    cairo_set_font_size(cr, f.fontSize);
    if (chosen.months > 0) {
        drawCalendarAxis(cr, f, chosen.months);
        return;
    }
    const std::int64_t step = chosen.seconds;
    // Local clock times are whole quarter hours apart from UTC in every zone in use, so the
    // candidates are the UTC seconds, minutes or quarter hours. The step was chosen for the
    // width, so the candidates are a few thousand at most.
    const std::int64_t grain = step < 60 ? 1 : step < 900 ? 60 : 900;
    const auto first = static_cast<std::int64_t>(std::ceil(f.t0 / grain)) * grain;
    const auto last = static_cast<std::int64_t>(std::floor(f.t1));
    std::vector<std::int64_t> midnights;
    double labelEnd = -INFINITY;
    for (std::int64_t t = first; t <= last; t += grain) {
        const std::tm local = localOf(t);
        const int ofDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        const bool midnight = ofDay == 0;
        if (midnight) {
            midnights.push_back(t);
        }
        // The first whole hour after the clock was put forward or back is labelled too.
        const std::tm before = localOf(t - grain);
        const int beforeOfDay = before.tm_hour * 3600 + before.tm_min * 60 + before.tm_sec;
        const bool changed =
            step < 86400 && ofDay % 3600 == 0 && (beforeOfDay + grain) % 86400 != ofDay;
        const bool tick =
            changed ||
            (step < 86400 ? ofDay % step == 0 : midnight && local.tm_yday % (step / 86400) == 0);
        if (!tick && !midnight) {
            continue;
        }
        const double x = std::round(static_cast<double>(f.x(static_cast<double>(t)))) + 0.5;
        timeLine(cr, f, x, midnight ? 0.55 : 0.88);
        // A label that would run into the one before is left out; its line stays.
        const std::string label = formatted(step < 60      ? "%H:%M:%S"
                                            : step < 86400 ? "%H:%M"
                                                           : "%d %b",
                                            local);
        const double width = textWidth(cr, label);
        if (tick && x - width / 2 > labelEnd + 6) {
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            showText(cr, label, x, f.bottom + 8, 0.5, 0.0);
            labelEnd = x + width / 2;
        }
    }
    // Several days: each day's date under its part of the axis.
    const std::tm start = localOf(static_cast<std::int64_t>(f.t0));
    const std::tm end = localOf(static_cast<std::int64_t>(f.t1));
    if (start.tm_year != end.tm_year || start.tm_yday != end.tm_yday) {
        std::vector<double> edges{f.t0};
        edges.insert(edges.end(), midnights.begin(), midnights.end());
        edges.push_back(f.t1);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
            const double x0 = static_cast<double>(f.x(edges[i]));
            const double x1 = static_cast<double>(f.x(edges[i + 1]));
            const std::string date = formatted(
                "%a %d %b", localOf(static_cast<std::int64_t>((edges[i] + edges[i + 1]) / 2)));
            if (x1 - x0 > textWidth(cr, date) + 8) {
                showText(cr, date, (x0 + x1) / 2, f.bottom + 28, 0.5, 0.0);
            }
        }
    }
}

// A day as "Tue 22 Dec 2026 (2026-355)": the date and the year and day as the log names them
// (the day of the year counted from 0).
std::string dayOf(const std::tm& local) {
    char text[48];
    std::snprintf(text, sizeof text, " %lld (%04d-%03d)", local.tm_year + 1900LL,
                  local.tm_year + 1900, local.tm_yday);
    return formatted("%a %d %b", local) + text;
}

std::string clockOf(const std::tm& local) {
    return formatted(local.tm_sec != 0 ? "%H:%M:%S" : "%H:%M", local);
}

// The title names the days from first to last, and their clock times when a window was given;
// a window that ends at a midnight ends at 24:00 of the day before.
std::string titleOf(std::int64_t first, std::int64_t last, bool withTimes) {
    const std::tm a = localOf(first);
    std::tm b = localOf(last);
    std::string endClock = clockOf(b);
    if (withTimes && last > first && b.tm_hour == 0 && b.tm_min == 0 && b.tm_sec == 0) {
        b = localOf(last - 1);
        endClock = "24:00";
    }
    const bool oneDay = a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
    if (!withTimes) {
        return oneDay ? "Temperatures on " + dayOf(a)
                      : "Temperatures from " + dayOf(a) + " to " + dayOf(b);
    }
    if (oneDay) {
        return "Temperatures on " + dayOf(a) + ", " + clockOf(a) + " to " + endClock;
    }
    return "Temperatures from " + dayOf(a) + " " + clockOf(a) + " to " + dayOf(b) + " " + endClock;
}

// A value for the legend: two decimals as in the log, or scientific when that would be long.
std::string valueText(double v) {
    char text[32];
    std::snprintf(text, sizeof text, std::fabs(v) < 1e6 ? "%.2f" : "%.3e", v);
    return text;
}

using Samples = std::vector<Sample>;

// The samples from time first to time last (the samples are in time order).
std::pair<Samples::const_iterator, Samples::const_iterator> between(const Samples& samples,
                                                                    std::int64_t first,
                                                                    std::int64_t last) {
    return {std::lower_bound(samples.begin(), samples.end(), first,
                             [](const Sample& s, std::int64_t t) { return s.time < t; }),
            std::upper_bound(samples.begin(), samples.end(), last,
                             [](std::int64_t t, const Sample& s) { return t < s.time; })};
}

// The samples of the window the options give.
std::pair<Samples::const_iterator, Samples::const_iterator> windowOf(const Samples& samples,
                                                                     const Options& options) {
    return between(samples, options.from.value_or(std::numeric_limits<std::int64_t>::min()),
                   options.to.value_or(std::numeric_limits<std::int64_t>::max()));
}

struct Point {
    long double x, y;
};

bool inside(const Frame& f, const Point& p) {
    return p.x >= f.left && p.x <= f.right && p.y >= f.top && p.y <= f.bottom;
}

// Cuts the segment from a to b to its part inside the frame (Liang and Barsky's way); false
// when none of it is inside. An end inside stays exactly as it was, so the next segment still
// starts where this one ends.
bool clipToFrame(const Frame& f, Point& a, Point& b) {
    const long double dx = b.x - a.x;
    const long double dy = b.y - a.y;
    const long double p[4] = {-dx, dx, -dy, dy};
    const long double q[4] = {a.x - f.left, f.right - a.x, a.y - f.top, f.bottom - a.y};
    long double enter = 0;
    long double leave = 1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) {
                return false;
            }
            continue;
        }
        const long double r = q[i] / p[i];
        if (p[i] < 0) {
            enter = std::max(enter, r);
        } else {
            leave = std::min(leave, r);
        }
    }
    if (enter > leave) {
        return false;
    }
    const Point from = a;
    if (enter > 0) {
        a = {from.x + enter * dx, from.y + enter * dy};
    }
    if (leave < 1) {
        b = {from.x + leave * dx, from.y + leave * dy};
    }
    return true;
}

// One sensor's line: a new piece after an empty field, a value that is not a finite number
// or a gap; each step of a piece cut to the frame; a piece of one sample is a dot, and so is
// each point of a piece too short to be seen as a line.
void drawSensor(cairo_t* cr, const Frame& f, std::span<const Sample> samples, int sensor) {
    std::vector<Point> dots;
    std::vector<Point> piece;  // the points of the piece being drawn
    const auto endPiece = [&] {
        if (piece.size() == 1 && inside(f, piece[0])) {
            cairo_move_to(cr, static_cast<double>(piece[0].x), static_cast<double>(piece[0].y));
            cairo_close_path(cr);
        }
        // Each step is a sub-path of its own: cairo folds a point that lies on the line
        // through its neighbours into one segment (a steady temperature), and the SVG should
        // keep every record's point. With round caps the steps look the same as one line
        // with round joins.
        for (std::size_t k = 1; k < piece.size(); ++k) {
            Point a = piece[k - 1];
            Point b = piece[k];
            if (clipToFrame(f, a, b)) {
                cairo_move_to(cr, static_cast<double>(a.x), static_cast<double>(a.y));
                cairo_line_to(cr, static_cast<double>(b.x), static_cast<double>(b.y));
            }
        }
        if (!piece.empty() && piece.back().x - piece.front().x < kShortPiece) {
            // Dots that would cover one another (a long window's day) are drawn once.
            for (const Point& p : piece) {
                if (inside(f, p) && (dots.empty() || std::fabs(p.x - dots.back().x) >= 0.5 ||
                                     std::fabs(p.y - dots.back().y) >= 0.5)) {
                    dots.push_back(p);
                }
            }
        }
        piece.clear();
    };
    for (const Sample& s : samples) {
        const bool drawn = s.value[sensor] && std::isfinite(*s.value[sensor]);
        if (!drawn || s.breakBefore) {
            endPiece();
        }
        if (drawn) {
            piece.push_back({f.x(static_cast<double>(s.time)), f.y(*s.value[sensor])});
        }
    }
    endPiece();
    setColour(cr, kSensorColours[sensor]);
    cairo_stroke(cr);
    for (const Point& p : dots) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, static_cast<double>(p.x), static_cast<double>(p.y), kDotRadius, 0, 2 * M_PI);
    }
    cairo_fill(cr);
}

}  // namespace

std::string draw(const Series& series, const Options& options, std::string& image) {
    image.clear();
    if (options.width < kMinWidth || options.height < kMinHeight || options.width > kMaxWidth ||
        options.height > kMaxHeight) {
        return "the picture must be from " + std::to_string(kMinWidth) + " by " +
               std::to_string(kMinHeight) + " to " + std::to_string(kMaxWidth) + " by " +
               std::to_string(kMaxHeight);
    }
    if ((options.ymin && !std::isfinite(*options.ymin)) ||
        (options.ymax && !std::isfinite(*options.ymax)) ||
        (options.ymin && options.ymax && *options.ymin >= *options.ymax)) {
        return "the degree axis must run from a number up to a greater one";
    }
    // What is drawn: the samples between from and to.
    const std::vector<Sample>& samples = series.samples;
    const auto [windowStart, windowEnd] = windowOf(samples, options);
    if (windowStart >= windowEnd) {
        return options.from || options.to ? "no records between the times given"
                                          : "no records to draw";
    }
    const std::int64_t firstShown = windowStart->time;
    const std::int64_t lastShown = (windowEnd - 1)->time;

    Frame f{};
    f.right = options.width - kMarginRight;
    f.top = kMarginTop;
    f.fontSize = options.fontSize;
    f.bottom = options.height - kMarginBottom;
    f.t0 = static_cast<double>(options.from.value_or(firstShown));
    f.t1 = static_cast<double>(options.to.value_or(lastShown));
    if (f.t1 - f.t0 < kShortestSpan) {  // a moment or a few records: a minute around them
        const double middle = (f.t0 + f.t1) / 2;
        f.t0 = middle - kShortestSpan / 2;
        f.t1 = middle + kShortestSpan / 2;
    }
    // The samples inside the frame; the lines also run to the one on either side.
    const auto [shownStart, shownEnd] = between(samples, static_cast<std::int64_t>(std::ceil(f.t0)),
                                                static_cast<std::int64_t>(std::floor(f.t1)));
    const std::span<const Sample> shown(shownStart, shownEnd);
    const std::span<const Sample> drawn(shownStart - (shownStart > samples.begin() ? 1 : 0),
                                        shownEnd + (shownEnd < samples.end() ? 1 : 0));

    // Each sensor's range of finite values inside the frame, and its values that are not.
    std::array<bool, kSensors> hasValue{};
    std::array<double, kSensors> least;
    std::array<double, kSensors> most;
    std::array<int, kSensors> notFinite{};
    least.fill(INFINITY);
    most.fill(-INFINITY);
    for (const Sample& s : shown) {
        for (int i = 0; i < kSensors; ++i) {
            if (!s.value[i]) {
                continue;
            }
            hasValue[i] = true;
            if (!std::isfinite(*s.value[i])) {
                ++notFinite[i];
                continue;
            }
            least[i] = std::min(least[i], *s.value[i]);
            most[i] = std::max(most[i], *s.value[i]);
        }
    }
    const double low = *std::min_element(least.begin(), least.end());
    const double high = *std::max_element(most.begin(), most.end());

    // Degrees: the values' range with a margin, on whole steps, unless an end is fixed; a
    // fitted end is kept on its side of the fixed one.
    DegreeAxis axis;
    if (low <= high) {
        fit(low, high, axis);
    } else {  // no finite value at all
        fit(0, 1, axis);
    }
    const long double fittedSpan = axis.v1 - axis.v0;
    if (options.ymin) {
        axis.v0 = *options.ymin;
        axis.v1 = options.ymax ? *options.ymax : std::max(axis.v1, axis.v0 + fittedSpan);
    } else if (options.ymax) {
        axis.v1 = *options.ymax;
        axis.v0 = std::min(axis.v0, axis.v1 - fittedSpan);
    }
    labelLines(axis);
    f.v0 = axis.v0;
    f.v1 = axis.v1;

    std::string bytes;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        options.format == Format::kSvg
            ? cairo_svg_surface_create_for_stream(appendBytes, &bytes, options.width,
                                                  options.height)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, options.width, options.height));
    if (options.format == Format::kSvg) {
        // Sized in pixels, as the PNG is and as a browser places it.
        cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PX);
    }
    std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // The plot area starts right of the widest degree label; labels too wide for a third of
    // the picture are made smaller.
    const auto widestLabel = [&](double size) {
        cairo_set_font_size(cr, size);
        double width = 0;
        for (const auto& line : axis.lines) {
            width = std::max(width, textWidth(cr, line.second));
        }
        return width;
    };
    const double room = options.width / 3.0 - kAxisNameRoom - 10;
    double labelSize = f.fontSize;
    double labelWidth = widestLabel(labelSize);
    for (int i = 0; i < 8 && labelWidth > room; ++i) {
        labelSize *= std::max(0.5, std::min(0.95, room / labelWidth));
        labelWidth = widestLabel(labelSize);
    }
    f.left = std::max(kMarginLeft, std::ceil(kAxisNameRoom + labelWidth + 10));

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    drawDegreeAxis(cr, f, axis, labelSize);
    drawTimeAxis(cr, f);

    // The lines, clipped to the plot area: what a round line end or a dot puts past the
    // frame is cut off too.
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.right - f.left, f.bottom - f.top);
    cairo_clip(cr);
    cairo_set_line_width(cr, kLineWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (int i = 0; i < kSensors; ++i) {
        if (hasValue[i]) {
            drawSensor(cr, f, drawn, i);
        }
    }
    cairo_restore(cr);

    // The frame of the plot area.
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, std::round(f.left) + 0.5, std::round(f.top) + 0.5,
                    std::round(f.right - f.left), std::round(f.bottom - f.top));
    cairo_stroke(cr);

    // The legend: a swatch, the sensor's name and its range of values in the picture, with
    // the count of values that are not finite numbers.
    double y = f.top + 6;
    for (int i = 0; i < kSensors; ++i) {
        if (!hasValue[i]) {
            continue;
        }
        setColour(cr, kSensorColours[i]);
        cairo_rectangle(cr, f.right + 16, y + 4, 22, 4);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_set_font_size(cr, f.fontSize + 1);
        showText(cr, "DS" + std::to_string(i + 1), f.right + 46, y + 6, 0.0, 0.5);
        std::string range;
        if (least[i] <= most[i]) {
            range = valueText(least[i]) + " to " + valueText(most[i]) + " \u00b0C";
        }
        if (notFinite[i] > 0) {
            range += (range.empty() ? "" : ", ") + std::to_string(notFinite[i]) + " nan/inf";
        }
        cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
        showFitted(cr, range, f.fontSize - 2, kMarginRight - 24, f.right + 16, y + 22, 0.0, 0.5);
        y += 44;
    }

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    showFitted(cr, title(series, options), kTitleSize, options.width - 20, (f.left + f.right) / 2,
               20, 0.5, 0.0);

    context.reset();
    cairo_surface_flush(surface.get());
    cairo_status_t status = cairo_surface_status(surface.get());
    if (status == CAIRO_STATUS_SUCCESS && options.format == Format::kPng) {
        status = cairo_surface_write_to_png_stream(surface.get(), appendBytes, &bytes);
    }
    cairo_surface_finish(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_status(surface.get());
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::string("drawing failed: ") + cairo_status_to_string(status);
    }
    image = std::move(bytes);
    return "";
}

std::string title(const Series& series, const Options& options) {
    const auto [start, end] = windowOf(series.samples, options);
    if (start >= end) {
        return "";
    }
    return titleOf(options.from.value_or(start->time), options.to.value_or((end - 1)->time),
                   options.from || options.to);
}

}  // namespace plot

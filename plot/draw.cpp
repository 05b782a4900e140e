// Drawing a series with cairo into memory: a PNG or SVG of the temperatures against local
// time, one line per sensor, with hour and degree axes, a legend and the day(s) in the title.
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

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

constexpr int kMinWidth = 400;  // below these the axes' labels no longer fit
constexpr int kMinHeight = 250;
constexpr double kMarginLeft = 72;
constexpr double kMarginRight = 150;  // the legend
constexpr double kMarginTop = 56;
constexpr double kMarginBottom = 62;  // hour labels, and the dates when there are several days
constexpr double kLineWidth = 1.6;
constexpr double kDotRadius = 2.6;       // a sample on a piece of line too short to be seen
constexpr double kShortPiece = 8;        // points wide
constexpr double kMinLabelSpacing = 64;  // points between two time labels at least
constexpr double kShortestSpan = 60;     // seconds: the time axis spans at least this
constexpr double kTitleSize = 16;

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

// The plot area and the mapping of time and degrees onto it.
struct Frame {
    double left, right, top, bottom;
    double t0, t1;    // seconds since the epoch at left and right
    double v0, v1;    // degrees at bottom and top
    double fontSize;  // the axes' labels, points
    double x(double t) const { return left + (t - t0) / (t1 - t0) * (right - left); }
    double y(double v) const { return bottom - (v - v0) / (v1 - v0) * (bottom - top); }
};

// A step of 1, 2, 2.5 or 5 times a power of ten that cuts span into about `parts` pieces.
double niceStep(double span, int parts) {
    const double raw = span / parts;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10 * power;
}

void setColour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgb(cr, c.red, c.green, c.blue);
}

void showText(cairo_t* cr, const std::string& text, double x, double y, double alignX,
              double alignY) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - e.width * alignX, y - e.y_bearing - e.height * alignY);
    cairo_show_text(cr, text.c_str());
}

void drawDegreeAxis(cairo_t* cr, const Frame& f) {
    const double step = niceStep(f.v1 - f.v0, 6);
    const int decimals =
        step >= 1 ? 0 : (std::fabs(step * 10 - std::round(step * 10)) < 1e-9 ? 1 : 2);
    cairo_set_font_size(cr, f.fontSize);
    for (double v = std::ceil(f.v0 / step - 1e-9) * step; v <= f.v1 + 1e-9; v += step) {
        const double y = std::round(f.y(v)) + 0.5;
        const bool zero = std::fabs(v) < step / 1000;
        cairo_set_source_rgb(cr, zero ? 0.55 : 0.88, zero ? 0.55 : 0.88, zero ? 0.55 : 0.88);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, f.left, y);
        cairo_line_to(cr, f.right, y);
        cairo_stroke(cr);
        char label[32];
        std::snprintf(label, sizeof label, "%.*f", decimals, std::fabs(v) < step / 1000 ? 0.0 : v);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        showText(cr, label, f.left - 8, y, 1.0, 0.5);
    }
    cairo_save(cr);
    cairo_translate(cr, 18, (f.top + f.bottom) / 2);
    cairo_rotate(cr, -M_PI / 2);
    showText(cr, "temperature, \u00b0C", 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

// Time labels at the local clock's round steps. The axis is real time, so on a day of a
// daylight-saving change the repeated hour's labels come twice and the skipped hour's not at
// all. Midnights get a darker line, and with several days each day's date is written under
// its part of the axis.
void drawTimeAxis(cairo_t* cr, const Frame& f) {
    static constexpr int kSteps[] = {5,    10,   15,   30,    60,    120,   300,   600,    900,
                                     1800, 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800};
    const double perSecond = (f.right - f.left) / (f.t1 - f.t0);
    int step = kSteps[std::size(kSteps) - 1];
    for (int s : kSteps) {
        if (s * perSecond >= kMinLabelSpacing) {
            step = s;
            break;
        }
    }
    // Local clock times are whole quarter hours apart from UTC in every zone in use, so the
    // candidates are the UTC seconds, minutes or quarter hours.
    const std::int64_t grain = step < 60 ? 1 : step < 900 ? 60 : 900;
    const auto first = static_cast<std::int64_t>(std::ceil(f.t0 / grain)) * grain;
    const auto last = static_cast<std::int64_t>(std::floor(f.t1));
    cairo_set_font_size(cr, f.fontSize);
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
        const double x = std::round(f.x(static_cast<double>(t))) + 0.5;
        const double grey = midnight ? 0.55 : 0.88;
        cairo_set_source_rgb(cr, grey, grey, grey);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, x, f.top);
        cairo_line_to(cr, x, f.bottom);
        cairo_stroke(cr);
        // A label that would run into the one before is left out; its line stays.
        const std::string label = formatted(step < 60      ? "%H:%M:%S"
                                            : step < 86400 ? "%H:%M"
                                                           : "%d %b",
                                            local);
        cairo_text_extents_t e;
        cairo_text_extents(cr, label.c_str(), &e);
        if (tick && x - e.width / 2 > labelEnd + 6) {
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            showText(cr, label, x, f.bottom + 8, 0.5, 0.0);
            labelEnd = x + e.width / 2;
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
            const double x0 = f.x(edges[i]);
            const double x1 = f.x(edges[i + 1]);
            const std::string date = formatted(
                "%a %d %b", localOf(static_cast<std::int64_t>((edges[i] + edges[i + 1]) / 2)));
            cairo_text_extents_t e;
            cairo_text_extents(cr, date.c_str(), &e);
            if (x1 - x0 > e.width + 8) {
                showText(cr, date, (x0 + x1) / 2, f.bottom + 28, 0.5, 0.0);
            }
        }
    }
}

// A day as "Tue 22 Dec 2026 (2026-355)": the date and the year and day as the log names them
// (the day of the year counted from 0).
std::string dayOf(std::int64_t time) {
    const std::tm local = localOf(time);
    char logDay[24];
    std::snprintf(logDay, sizeof logDay, " (%04d-%03d)", local.tm_year + 1900, local.tm_yday);
    return formatted("%a %d %b %Y", local) + logDay;
}

std::string titleOf(std::int64_t first, std::int64_t last) {
    const std::tm a = localOf(first);
    const std::tm b = localOf(last);
    if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) {
        return "Temperatures on " + dayOf(first);
    }
    return "Temperatures from " + dayOf(first) + " to " + dayOf(last);
}

}  // namespace

std::string draw(const Series& series, const Options& options, std::string& image) {
    image.clear();
    if (options.width < kMinWidth || options.height < kMinHeight) {
        return "the picture must be at least " + std::to_string(kMinWidth) + " by " +
               std::to_string(kMinHeight);
    }
    // What is drawn: the samples between from and to.
    std::int64_t firstShown = 0;
    std::int64_t lastShown = 0;
    double low = INFINITY;
    double high = -INFINITY;
    std::array<bool, kSensors> hasValue{};
    bool any = false;
    for (const Sample& s : series.samples) {
        if ((options.from && s.time < *options.from) || (options.to && s.time > *options.to)) {
            continue;
        }
        if (!any) {
            firstShown = s.time;
        }
        any = true;
        lastShown = s.time;
        for (int i = 0; i < kSensors; ++i) {
            if (s.value[i]) {
                hasValue[i] = true;
                low = std::min(low, *s.value[i]);
                high = std::max(high, *s.value[i]);
            }
        }
    }
    if (!any) {
        return options.from || options.to ? "no records between the times given"
                                          : "no records to draw";
    }
    if (low > high) {  // records with every field empty
        low = 0;
        high = 1;
    }

    Frame f{};
    f.left = kMarginLeft;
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
    // Degrees: the values' range with a margin, at least 2 degrees, on whole steps.
    const double span = std::max(high - low, 2.0);
    const double middle = (low + high) / 2;
    const double step = niceStep(span * 1.1, 6);
    f.v0 = std::floor((middle - span * 0.55) / step) * step;
    f.v1 = std::ceil((middle + span * 0.55) / step) * step;

    std::string bytes;
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        options.format == Format::kSvg
            ? cairo_svg_surface_create_for_stream(appendBytes, &bytes, options.width,
                                                  options.height)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, options.width, options.height));
    std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    drawDegreeAxis(cr, f);
    drawTimeAxis(cr, f);

    // The lines, clipped to the plot area: one path per sensor, a new piece after an empty
    // field or a gap; a piece of one sample is a dot, and so is each point of a piece too
    // short to be seen as a line.
    cairo_save(cr);
    // The clip leaves room for a dot or a line end on the frame's edge.
    const double room = kDotRadius + kLineWidth;
    cairo_rectangle(cr, f.left - room, f.top, f.right - f.left + 2 * room, f.bottom - f.top);
    cairo_clip(cr);
    cairo_set_line_width(cr, kLineWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (int i = 0; i < kSensors; ++i) {
        if (!hasValue[i]) {
            continue;
        }
        std::vector<std::pair<double, double>> dots;
        std::vector<std::pair<double, double>> piece;  // the points of the piece being drawn
        // A piece too short to be seen as a line gets a dot at each of its points.
        const auto endPiece = [&] {
            if (piece.size() == 1) {
                cairo_close_path(cr);
            }
            if (!piece.empty() && piece.back().first - piece.front().first < kShortPiece) {
                dots.insert(dots.end(), piece.begin(), piece.end());
            }
            piece.clear();
        };
        for (const Sample& s : series.samples) {
            const bool joins = !piece.empty() && !s.breakBefore && s.value[i];
            if (!joins) {
                endPiece();
            }
            if (!s.value[i]) {
                continue;
            }
            const double x = f.x(static_cast<double>(s.time));
            const double y = f.y(*s.value[i]);
            if (joins) {
                // Each step is a sub-path of its own: cairo folds a point that lies on the
                // line through its neighbours into one segment (a steady temperature), and
                // the SVG should keep every record's point. With round caps the steps look
                // the same as one line with round joins.
                cairo_move_to(cr, piece.back().first, piece.back().second);
                cairo_line_to(cr, x, y);
            } else {
                cairo_move_to(cr, x, y);
            }
            piece.emplace_back(x, y);
        }
        endPiece();
        setColour(cr, kSensorColours[i]);
        cairo_stroke(cr);
        for (const auto& [x, y] : dots) {
            cairo_new_sub_path(cr);
            cairo_arc(cr, x, y, kDotRadius, 0, 2 * M_PI);
        }
        cairo_fill(cr);
    }
    cairo_restore(cr);

    // The frame of the plot area.
    cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, std::round(f.left) + 0.5, std::round(f.top) + 0.5,
                    std::round(f.right - f.left), std::round(f.bottom - f.top));
    cairo_stroke(cr);

    // The legend: a swatch, the sensor's name and its range of values in the picture.
    double y = f.top + 6;
    for (int i = 0; i < kSensors; ++i) {
        if (!hasValue[i]) {
            continue;
        }
        double least = INFINITY;
        double most = -INFINITY;
        for (const Sample& s : series.samples) {
            if (s.value[i] && s.time >= f.t0 && s.time <= f.t1) {
                least = std::min(least, *s.value[i]);
                most = std::max(most, *s.value[i]);
            }
        }
        setColour(cr, kSensorColours[i]);
        cairo_rectangle(cr, f.right + 16, y + 4, 22, 4);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_set_font_size(cr, f.fontSize + 1);
        showText(cr, "DS" + std::to_string(i + 1), f.right + 46, y + 6, 0.0, 0.5);
        char range[48];
        std::snprintf(range, sizeof range, "%.2f to %.2f \u00b0C", least, most);
        cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
        cairo_set_font_size(cr, f.fontSize - 2);
        showText(cr, range, f.right + 16, y + 22, 0.0, 0.5);
        y += 44;
    }

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, kTitleSize);
    showText(cr, titleOf(firstShown, lastShown), (f.left + f.right) / 2, 20, 0.5, 0.0);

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

}  // namespace plot

// Reading log files and placing their records on the real-time axis.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <map>

#include "plot/calendar.h"
#include "plot/plot.h"

namespace plot {
namespace {

// A field of exactly `digits` decimal digits, within [low, high].
bool fixedNumber(std::string_view field, std::size_t digits, int low, int high, int& out) {
    if (field.size() != digits) {
        return false;
    }
    int value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// A temperature as the logger writes it: an optional minus, digits, a point and two digits;
// or what "%.2f" prints for a value that is not a number or is infinite.
bool temperature(std::string_view field, double& out) {
    if (field == "nan" || field == "-nan") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (field == "inf" || field == "-inf") {
        out = field[0] == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
        return true;
    }
    std::size_t at = field.starts_with('-') ? 1 : 0;
    const std::size_t point = field.find('.');
    if (point == std::string_view::npos || point == at || field.size() != point + 3) {
        return false;
    }
    for (std::size_t i = at; i < field.size(); ++i) {
        if (i != point && (field[i] < '0' || field[i] > '9')) {
            return false;
        }
    }
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    return error == std::errc() && end == field.data() + field.size();
}

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The day of the year (0 = 1 January) of a month (1 to 12) and day, or -1 when there is no
// such date.
int dayOfYear(int year, int month, int day) {
    static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    static constexpr int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return -1;
    }
    const int leap = isLeap(year) && month >= 2 ? 1 : 0;
    const int length = kLength[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
    if (day < 1 || day > length) {
        return -1;
    }
    return kBefore[month - 1] + (month > 2 ? leap : 0) + day - 1;
}

struct LocalTime {
    int year, yday, hour, minute, second;
};

// The local time's fields counted as seconds since the epoch, as if local time were UTC.
std::int64_t asIfUtc(const LocalTime& local) {
    return (daysFromCivil(local.year, 1, 1) + local.yday) * 86400 + local.hour * 3600 +
           local.minute * 60 + local.second;
}

std::int64_t offsetAt(std::int64_t time) {
    const std::time_t t = time;
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

// Every real time at which the local clock showed `local`: one, two in the hour a
// daylight-saving change repeats, none in the hour it skips. Earliest first. The offsets from
// UTC in force a day before and after are the only ones that can apply (a zone changes its
// clock at most once a day); the C library's mktime would read the zone again on every call.
std::vector<std::int64_t> realTimesOf(const LocalTime& local) {
    const std::int64_t clock = asIfUtc(local);
    std::vector<std::int64_t> times;
    for (const std::int64_t near : {clock - 86400, clock, clock + 86400}) {
        const std::int64_t offset = offsetAt(near);
        const std::int64_t real = clock - offset;
        if (offsetAt(real) == offset &&
            std::find(times.begin(), times.end(), real) == times.end()) {
            times.push_back(real);
        }
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The real time of a local time that does not exist (in a skipped hour, a leap second): the
// clock time less the offset in force before it.
std::int64_t normalised(const LocalTime& local) {
    const std::int64_t clock = asIfUtc(local);
    return clock - offsetAt(clock - 86400);
}

// The most common positive spacing of a file's samples (the smaller one on a tie), 0 when
// there is none.
std::int64_t mostCommonSpacing(const std::vector<std::int64_t>& times) {
    std::map<std::int64_t, int> counts;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] > times[i - 1]) {
            ++counts[times[i] - times[i - 1]];
        }
    }
    std::int64_t best = 0;
    int bestCount = 0;
    for (const auto& [spacing, count] : counts) {
        if (count > bestCount) {
            best = spacing;
            bestCount = count;
        }
    }
    return best;
}

// Reads "HH:MM[:SS]" (24:00 allowed, meaning the end of the day) into local.
bool clockTime(std::string_view text, LocalTime& local) {
    if (text.size() != 5 && text.size() != 8) {
        return false;
    }
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':')) {
        return false;
    }
    if (!fixedNumber(text.substr(0, 2), 2, 0, 24, local.hour) ||
        !fixedNumber(text.substr(3, 2), 2, 0, 59, local.minute)) {
        return false;
    }
    local.second = 0;
    if (text.size() == 8 && !fixedNumber(text.substr(6, 2), 2, 0, 59, local.second)) {
        return false;
    }
    return local.hour < 24 || (local.minute == 0 && local.second == 0);
}

// Keeps the run of the file's records whose dates lie together (no gap of more than
// kDistantDays between neighbours in time) with the most records; the lines of the others go
// to distantLines.
void keepNearRecords(LogFile& file) {
    std::vector<std::pair<std::int64_t, std::size_t>> byTime;  // clock time, index in the file
    for (std::size_t i = 0; i < file.records.size(); ++i) {
        const LogRecord& r = file.records[i];
        byTime.emplace_back(asIfUtc({r.year, r.yday, r.hour, r.minute, r.second}), i);
    }
    std::sort(byTime.begin(), byTime.end());
    std::vector<int> run(byTime.size());  // each record's run, by its index in the file
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> firsts;  // the first record of each run in file order
    for (std::size_t k = 0; k < byTime.size(); ++k) {
        if (k == 0 || byTime[k].first - byTime[k - 1].first > kDistantDays * 86400LL) {
            sizes.push_back(0);
            firsts.push_back(byTime[k].second);
        }
        run[byTime[k].second] = static_cast<int>(sizes.size() - 1);
        ++sizes.back();
        firsts.back() = std::min(firsts.back(), byTime[k].second);
    }
    if (sizes.size() < 2) {
        return;
    }
    std::size_t kept = 0;
    for (std::size_t r = 1; r < sizes.size(); ++r) {
        if (sizes[r] > sizes[kept] || (sizes[r] == sizes[kept] && firsts[r] < firsts[kept])) {
            kept = r;
        }
    }
    std::vector<LogRecord> near;
    for (std::size_t i = 0; i < file.records.size(); ++i) {
        if (run[i] == static_cast<int>(kept)) {
            near.push_back(file.records[i]);
        } else {
            file.distantLines.push_back(file.records[i].line);
        }
    }
    file.records = std::move(near);
}

}  // namespace

bool parseRecord(std::string_view line, LogRecord& record) {
    std::array<std::string_view, 9> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        if (count == fields.size()) {
            return false;
        }
        fields[count++] =
            line.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    if (count != fields.size()) {
        return false;
    }
    LogRecord r;
    if (!fixedNumber(fields[0], 4, 0, 9999, r.year) ||
        !fixedNumber(fields[1], 3, 0, isLeap(r.year) ? 365 : 364, r.yday) ||
        !fixedNumber(fields[2], 2, 0, 23, r.hour) || !fixedNumber(fields[3], 2, 0, 59, r.minute) ||
        !fixedNumber(fields[4], 2, 0, 60, r.second)) {
        return false;
    }
    for (int s = 0; s < kSensors; ++s) {
        const std::string_view field = fields[5 + s];
        if (field.empty()) {
            continue;
        }
        double value = 0;
        if (!temperature(field, value)) {
            return false;
        }
        r.value[s] = value;
    }
    record = r;
    return true;
}

LogFile parseLog(std::string_view text) {
    LogFile file;
    int lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        ++lineNumber;
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // The last line has no line end: a record cut short.
            file.skippedLines.push_back(lineNumber);
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        LogRecord record;
        if (parseRecord(line, record)) {
            record.line = lineNumber;
            file.records.push_back(record);
        } else {
            file.skippedLines.push_back(lineNumber);
        }
        start = end + 1;
    }
    keepNearRecords(file);
    return file;
}

Series placeOnTimeAxis(std::span<const LogFile> files) {
    struct Placed {
        Sample sample;
        std::int64_t interval;
    };
    std::vector<Placed> placed;
    for (const LogFile& file : files) {
        std::vector<std::int64_t> times;
        std::optional<std::int64_t> previous;
        for (const LogRecord& r : file.records) {
            const LocalTime local{r.year, r.yday, r.hour, r.minute, r.second};
            const std::vector<std::int64_t> candidates = realTimesOf(local);
            std::int64_t time = candidates.empty() ? normalised(local) : candidates.front();
            // In a repeated hour, the occurrence that keeps the file in time order.
            for (std::int64_t candidate : candidates) {
                if (!previous || candidate >= *previous) {
                    time = candidate;
                    break;
                }
            }
            times.push_back(time);
            previous = time;
        }
        const std::int64_t interval = mostCommonSpacing(times);
        for (std::size_t i = 0; i < times.size(); ++i) {
            placed.push_back({{times[i], file.records[i].value, false}, interval});
        }
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.sample.time < b.sample.time;
    });
    Series series;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        Sample sample = placed[i].sample;
        if (i > 0) {
            const std::int64_t interval = std::max(placed[i].interval, placed[i - 1].interval);
            const std::int64_t gap = sample.time - placed[i - 1].sample.time;
            sample.breakBefore = interval == 0 || gap > kGapIntervals * interval;
        }
        series.samples.push_back(sample);
    }
    std::vector<std::int64_t> sorted;
    for (const Sample& s : series.samples) {
        sorted.push_back(s.time);
    }
    series.interval = mostCommonSpacing(sorted);
    return series;
}

std::optional<std::int64_t> parseTime(std::string_view text, const Series& series, bool end,
                                      std::string& error) {
    const std::string quoted = std::string("'").append(text).append("'");
    const std::string form = quoted + " is not a time: HH:MM[:SS], after YYYY-MM-DD or YYYY-DDD";
    LocalTime local{};
    std::string_view clock = text;
    const std::size_t blank = text.find_first_of(" T");
    if (blank != std::string_view::npos) {
        const std::string_view date = text.substr(0, blank);
        clock = text.substr(blank + 1);
        int month = 0;
        int day = 0;
        if (date.size() == 8 && date[4] == '-' &&
            fixedNumber(date.substr(0, 4), 4, 0, 9999, local.year) &&
            fixedNumber(date.substr(5, 3), 3, 0, isLeap(local.year) ? 365 : 364, local.yday)) {
            // YYYY-DDD
        } else if (date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                   fixedNumber(date.substr(0, 4), 4, 0, 9999, local.year) &&
                   fixedNumber(date.substr(5, 2), 2, 1, 12, month) &&
                   fixedNumber(date.substr(8, 2), 2, 1, 31, day) &&
                   dayOfYear(local.year, month, day) >= 0) {
            local.yday = dayOfYear(local.year, month, day);
        } else {
            error = form;
            return std::nullopt;
        }
    } else {
        if (series.samples.empty()) {
            error = quoted + " needs a date: there are no records to take it from";
            return std::nullopt;
        }
        const std::time_t day = end ? series.samples.back().time : series.samples.front().time;
        std::tm t{};
        localtime_r(&day, &t);
        local.year = t.tm_year + 1900;
        local.yday = t.tm_yday;
    }
    if (!clockTime(clock, local)) {
        error = form;
        return std::nullopt;
    }
    const std::vector<std::int64_t> candidates = realTimesOf(local);
    return candidates.empty() ? normalised(local) : candidates.front();
}

}  // namespace plot

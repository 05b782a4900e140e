// Drawing a day of 2,880 records (one every 30 s, four sensors): reading the log text, and
// drawing it as PNG and as SVG; the same day in a window of ten thousand years, and a day of
// values of 2^52 and more. Reading is the anchor the drawings stand next to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "plot/plot.h"

namespace {

// One record each 30 seconds gives 86400 / 30 = 2,880 lines, all on the same day. The clock fields
// come from t alone: 3690 becomes 01,01,30. The readings are smooth functions of t, so each run
// parses and draws the same text.
std::string dayOfRecords() {
    std::string text;
    for (int t = 0; t < 86400; t += 30) {
        char line[96];
        std::snprintf(line, sizeof line, "2026,355,%02d,%02d,%02d,%.2f,%.2f,%.2f,%.2f\r\n",
                      t / 3600, t / 60 % 60, t % 60, 21 + 2 * std::sin(t / 9000.0),
                      18 + 3 * std::cos(t / 7000.0), 25 + std::sin(t / 5000.0),
                      4 + std::cos(t / 11000.0));
        text += line;
    }
    return text;
}

// Built once during static initialisation, so composing the text falls outside the timed loops.
const std::string kDay = dayOfRecords();

void BM_ReadDay(benchmark::State& state) {
    for (auto _ : state) {
        plot::LogFile file = plot::parseLog(kDay);
        std::vector<plot::LogFile> files{std::move(file)};
        benchmark::DoNotOptimize(plot::placeOnTimeAxis(files));
    }
}

// A day of values from 5e15 up, each record a little higher.
std::string dayOfHugeValues() {
    std::string text;
    for (int t = 0; t < 86400; t += 30) {
        char line[160];
        std::snprintf(line, sizeof line, "2026,355,%02d,%02d,%02d,%lld.00,%lld.00,,\r\n", t / 3600,
                      t / 60 % 60, t % 60, 5000000000000000LL + t, 5000000000000000LL);
        text += line;
    }
    return text;
}

const std::string kHugeDay = dayOfHugeValues();

void drawDay(benchmark::State& state, plot::Format format, const std::string& text = kDay,
             bool tenThousandYears = false) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<plot::LogFile> files{plot::parseLog(text)};
        const plot::Series series = plot::placeOnTimeAxis(files);
        plot::Options options;
        options.format = format;
        if (tenThousandYears) {
            options.from = -62167219200;  // 0000-000 00:00 UTC
            options.to = 253402300800;    // 9999-364 24:00 UTC
        }
        std::string image;
        if (!plot::draw(series, options, image).empty()) {
            state.SkipWithError("drawing failed");
        }
        bytes = image.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_DrawDayPng(benchmark::State& state) {
    drawDay(state, plot::Format::kPng);
}
void BM_DrawDaySvg(benchmark::State& state) {
    drawDay(state, plot::Format::kSvg);
}
void BM_DrawDayInTenThousandYearsSvg(benchmark::State& state) {
    drawDay(state, plot::Format::kSvg, kDay, true);
}
void BM_DrawHugeValuesSvg(benchmark::State& state) {
    drawDay(state, plot::Format::kSvg, kHugeDay);
}

double least(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double most(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

#define PLOT_BENCH(name)                  \
    BENCHMARK(name)                       \
        ->Unit(benchmark::kMillisecond)   \
        ->ComputeStatistics("min", least) \
        ->ComputeStatistics("max", most)
PLOT_BENCH(BM_ReadDay);
PLOT_BENCH(BM_DrawDayPng);
PLOT_BENCH(BM_DrawDaySvg);
PLOT_BENCH(BM_DrawDayInTenThousandYearsSvg);
PLOT_BENCH(BM_DrawHugeValuesSvg);

}  // namespace

BENCHMARK_MAIN();

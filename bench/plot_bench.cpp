// Drawing a day of 2,880 records (one every 30 s, four sensors): reading the log text, and
// drawing it as PNG and as SVG. Reading is the anchor the drawings stand next to.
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

// Parsing and placement are inside the timed loop, so a drawing time includes the work BM_ReadDay
// measures; subtract that to estimate the drawing alone.
void drawDay(benchmark::State& state, plot::Format format) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<plot::LogFile> files{plot::parseLog(kDay)};
        const plot::Series series = plot::placeOnTimeAxis(files);
        plot::Options options;
        options.format = format;
        std::string image;
        // A non-empty return from draw counts as failure.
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

// Dereferences the iterator unchecked, so v must hold at least one value.
double least(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double most(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// The min and max rows summarise repetitions, so they appear only when a benchmark is repeated.
#define PLOT_BENCH(name)                  \
    BENCHMARK(name)                       \
        ->Unit(benchmark::kMillisecond)   \
        ->ComputeStatistics("min", least) \
        ->ComputeStatistics("max", most)
PLOT_BENCH(BM_ReadDay);
PLOT_BENCH(BM_DrawDayPng);
PLOT_BENCH(BM_DrawDaySvg);

}  // namespace

BENCHMARK_MAIN();

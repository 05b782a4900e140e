// Latency of a host pty line: from a byte written on the master of a pty pair, whose slave is
// COM1's line (a host tty line end), to that byte coming out of COMReadChar, on the default
// PC's real-time clock with a lag budget of lag_ms. Reported as the median and 99th
// percentile against the character time at the line's rate, with the largest lag of machine
// time behind host time (lag_max_us).
//
// Each byte is written on a line that has been idle for two character times. With the
// receive FIFO on, a lone byte waits for the 16550A's time-out (four character
// times) unless the trigger level is one; with it off, the byte interrupts at once. Both show
// what the bridge adds: the halted CPU thread waits on the pty itself, so its part is one host
// wake-up, the read and the delivery. The time-out is an event of the machine's own, so a
// halted CPU runs it up to the lag budget late: with a large budget the FIFO case shows the
// budget, not the line.
//
// The anchor, BM_PtyRoundTrip: a byte written on a pty's master, read on its slave by a
// thread that writes it back, read again on the master: two host wake-ups, after the same
// idle time as the case at that rate (a host thread that slept for milliseconds may take
// longer to wake than one that slept for microseconds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "machine/core/machine.h"
#include "machine/host/host_line.h"
#include "machine/startup/pc_env.h"
#include "serial/com.h"

namespace {

// Two character times at rate (8N1): how long the line is idle before each sample.
std::chrono::microseconds idleBefore(int rate) {
    return std::chrono::microseconds(2 * 10 * 1000000 / rate);
}

void BM_PtyToComReadChar(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool fifo = state.range(1) != 0;
    const pc::Nanos lag = state.range(2) * pc::kMillisecond;

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    std::string error;
    auto line = pc::makeHostLine(::ptsname(master), "", 1, &error);
    if (line == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    pc::MachineConfig config = pc::MachineConfig::defaultPc();
    config.uarts.resize(1);
    config.uarts[0].line = line;
    config.lagBudget = lag;
    pc::Machine machine(std::move(config));
    machine.boot();
    if (COMPortOpen(0, rate, 8, 'N', 1, 0, nullptr) != 0) {
        state.SkipWithError("COMPortOpen failed");
        return;
    }
    if (!fifo) {
        COMDisableFIFO(0);
    }
    // Let the bridge apply the line's settings before the first byte.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    machine.clock().resetStatistics();

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    unsigned char next = 'a';
    // Bytes written back to back would be held to the line's pace (one per character time),
    // which measures the rate, not the latency: each sample starts on a line idle for two
    // character times.
    const auto idle = idleBefore(rate);
    for (auto _ : state) {
        std::this_thread::sleep_for(idle);
        const auto start = std::chrono::steady_clock::now();
        if (::write(master, &next, 1) != 1) {
            state.SkipWithError("write failed");
            break;
        }
        char got = 0;
        while (COMReadChar(0, &got, nullptr) != 0) {
        }
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
        if (static_cast<unsigned char>(got) != next) {
            state.SkipWithError("wrong byte");
            break;
        }
        next = next == 'z' ? 'a' : static_cast<unsigned char>(next + 1);
    }
    const double lagMax = static_cast<double>(machine.clock().maxLateness()) / 1e3;
    COMShutdown();
    machine.powerOff();
    ::close(master);

    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    const double charTime = 10.0 / rate;  // 8N1
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["median_us"] = median * 1e6;
    state.counters["p99_us"] = p99 * 1e6;
    state.counters["char_us"] = charTime * 1e6;
    state.counters["median_chars"] = median / charTime;
    state.counters["p99_chars"] = p99 / charTime;
    state.counters["lag_max_us"] = lagMax;
}

// The machine's own budget (4 ms), and the program's (PC_LAG unset) for the first byte of a
// burst.
constexpr long kProgramLagMs = pc::kProgramLagBudget / pc::kMillisecond;

BENCHMARK(BM_PtyToComReadChar)
    ->ArgNames({"rate", "fifo", "lag_ms"})
    ->Args({2400, 0, 4})
    ->Args({2400, 1, 4})
    ->Args({115200, 0, 4})
    ->Args({115200, 1, 4})
    ->Args({2400, 0, kProgramLagMs})
    ->Args({115200, 0, kProgramLagMs})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The FIFO's time-out under the program's budget: each sample waits for the budget.
BENCHMARK(BM_PtyToComReadChar)
    ->ArgNames({"rate", "fifo", "lag_ms"})
    ->Args({2400, 1, kProgramLagMs})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PtyRoundTrip(benchmark::State& state) {
    const auto idle = idleBefore(static_cast<int>(state.range(0)));
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::thread echo([slave] {
        char c;
        while (::read(slave, &c, 1) == 1 && c != 0) {
            if (::write(slave, &c, 1) != 1) {
                break;
            }
        }
    });
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    char next = 'a';
    for (auto _ : state) {
        std::this_thread::sleep_for(idle);
        const auto start = std::chrono::steady_clock::now();
        char got = 0;
        if (::write(master, &next, 1) != 1 || ::read(master, &got, 1) != 1 || got != next) {
            state.SkipWithError("echo failed");
            break;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    }
    const char stop = 0;
    if (::write(master, &stop, 1) != 1) {
        ::close(slave);
    }
    echo.join();
    ::close(slave);
    ::close(master);
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p99_us"] =
        samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
}

BENCHMARK(BM_PtyRoundTrip)
    ->ArgNames({"idle_of_rate"})
    ->Arg(2400)
    ->Arg(115200)
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

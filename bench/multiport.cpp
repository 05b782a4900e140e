// Several COM ports at once on the real-time clock, full duplex: each port sends a numbered
// stream and receives one, for a given number of seconds. One port is wired to itself (a loop
// plug: TXD to RXD, RTS to CTS, DTR to DSR and DCD); two ports are a null-modem pair; four are
// two pairs (COM1-COM2 on IRQ 4 and 3, COM3-COM4 sharing those lines). The program's flow
// keeps every transmit queue topped up and drains every receive queue, as a program that
// moves data would, and halts when there is nothing to do.
//
// Reported per run, in host time: the CPU used by every thread of the process (schedstat) as a
// share of one core; characters received per second on each port against the line's rate;
// overruns (bytes that came with LSR's overrun bit) and bytes lost (sent but not received, or
// out of order); the latency from each frame's end at the UART to the COMReadBuffer call that
// returned it (p50, p99, max); and the largest lag of machine time behind the host's clock.
// With `--clock manual` the same flow runs on the manual clock, its seconds and rates in
// machine time: the CPU share is per second of machine time, the wake-ups are the halts, and
// the run does the same work every time (callgrind counts its instructions alike each run).
// `--lag` sets the machine's lag budget in milliseconds (default the machine's own, 4).
//
// Usage: multiport [--ports 1|2|4] [--rate BITS] [--chip 16550A|16450] [--seconds S]
//                  [--runs N] [--clock real|manual] [--lag MS]
// Exit status 0 when every run was clean (no overrun, nothing lost), 1 otherwise, 2 on a usage
// or set-up error.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "interrupts/platform.h"
#include "machine/lines/null_modem.h"
#include "machine/pc/machine.h"
#include "serial/com.h"

namespace {

struct Options {
    int ports = 4;
    int rate = 115200;
    bool fifo = true;
    double seconds = 20;
    int runs = 1;
    // The manual clock: a halt moves time on to the next event and on by the lag budget, as a
    // halted CPU on the real-time clock wakes that late, without the host's sleeps.
    bool manual = false;
    pc::Nanos lagBudget = pc::MachineConfig::kDefaultLagBudget;
};

// CPU time of every thread of this process, ns.
long long processCpuNanos() {
    long long total = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) {
                total += ns;
            }
            std::fclose(f);
        }
    }
    closedir(dir);
    return total;
}

// Records the machine time at which each frame left a UART (its last stop bit), then passes
// the frame on to the real far end.
class FrameClock final : public pc::LineEnd {
  public:
    FrameClock(std::shared_ptr<pc::LineEnd> inner, std::size_t capacity)
        : inner_(std::move(inner)) {
        ends_.reserve(capacity);
    }
    void attach(pc::LinePort& port) override {
        port_ = &port;
        inner_->attach(port);
    }
    void detach() override { inner_->detach(); }
    void transmit(const pc::Frame& frame) override {
        if (ends_.size() < ends_.capacity()) {
            ends_.push_back(port_->machine().clock().now());
        }
        inner_->transmit(frame);
    }
    void modemOutputs(bool dtr, bool rts) override { inner_->modemOutputs(dtr, rts); }
    void formatChanged(const pc::LineFormat& format) override { inner_->formatChanged(format); }
    void powerOn() override { inner_->powerOn(); }
    void powerOff() override { inner_->powerOff(); }

    // Machine time of frame `index` (lock held).
    pc::Nanos end(std::size_t index) const { return index < ends_.size() ? ends_[index] : -1; }

  private:
    std::shared_ptr<pc::LineEnd> inner_;
    pc::LinePort* port_ = nullptr;
    std::vector<pc::Nanos> ends_;
};

// A loop plug on one port.
class LoopPlug final : public pc::LineEnd {
  public:
    void attach(pc::LinePort& port) override { port_ = &port; }
    void detach() override { port_ = nullptr; }
    void transmit(const pc::Frame& frame) override {
        if (port_ != nullptr) {
            port_->receive(frame);
        }
    }
    void modemOutputs(bool dtr, bool rts) override {
        if (port_ != nullptr) {
            port_->setModemInputs(pc::ModemInputs{rts, dtr, false, dtr});
        }
    }

  private:
    pc::LinePort* port_ = nullptr;
};

struct PortPlan {
    std::uint16_t base;
    int irq;
};
constexpr PortPlan kPlan[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

struct RunResult {
    double cpuShare = 0;          // of one core
    std::vector<double> perPort;  // characters received per second
    long long overruns = 0;
    long long lost = 0;
    std::vector<double> latencies;  // ms
    double lagMs = 0;
    double seconds = 0;
    double wakesPerSecond = 0;
    double interruptsPerSecond = 0;
    double eventsPerSecond = 0;
    unsigned long long doorbells = 0;
};

int peerOf(int port, int ports) {
    return ports == 1 ? 0 : port ^ 1;
}

bool runOnce(const Options& options, RunResult* pResult) {
    const pc::ChipKind kind = options.fifo ? pc::ChipKind::k16550A : pc::ChipKind::k16450;
    pc::MachineConfig config;
    config.clock = options.manual ? pc::ClockMode::kManual : pc::ClockMode::kRealTime;
    config.haltLagsOnManualClock = options.manual;
    config.lagBudget = options.lagBudget;
    const double lineRate = options.rate / 10.0;  // 8N1: ten bits a character
    const std::size_t capacity = static_cast<std::size_t>(lineRate * (options.seconds + 3)) + 64;
    std::vector<std::shared_ptr<FrameClock>> clocks;
    std::vector<std::shared_ptr<pc::LineEnd>> ends;
    if (options.ports == 1) {
        ends.push_back(std::make_shared<LoopPlug>());
    } else {
        for (int pair = 0; pair < options.ports / 2; ++pair) {
            auto [a, b] = pc::NullModem::make();
            ends.push_back(a);
            ends.push_back(b);
        }
    }
    for (int i = 0; i < options.ports; ++i) {
        clocks.push_back(std::make_shared<FrameClock>(ends[i], capacity));
        config.uarts.push_back(pc::UartSpec{kPlan[i].base, kPlan[i].irq, kind, clocks[i]});
    }
    pc::Machine machine(config);
    machine.boot();
    if (!COMInit()) {
        std::fprintf(stderr, "multiport: the COM library does not start\n");
        return false;
    }
    for (int i = 0; i < options.ports; ++i) {
        COMSetHardware(i, kPlan[i].irq, kPlan[i].base);
        COMSetRXQueueSize(i, 8192);
        COMSetTXQueueSize(i, 8192);
        if (COMPortOpen(i, options.rate, 8, 'N', 1, 0, nullptr) != 0) {
            std::fprintf(stderr, "multiport: COM%d does not open\n", i + 1);
            COMShutdown();
            return false;
        }
        if (options.fifo) {
            COMEnableFIFO(i);  // receive trigger 8, transmit bursts of 16
        }
    }

    std::vector<char> block(16384);
    std::vector<long long> sent(options.ports, 0), received(options.ports, 0);
    std::vector<long long> next(options.ports, 0);  // the stream's next byte, as counted
    std::vector<long long> overruns(options.ports, 0), lost(options.ports, 0);
    std::vector<double> latencies;
    latencies.reserve(capacity * options.ports);
    char buffer[2048];
    COMStat stats[2048];

    // What the flow keeps queued for sending: a tenth of a second of the line, at least 64.
    const int chunk = std::max(32, static_cast<int>(lineRate / 20));
    auto service = [&](bool sending) {
        for (int i = 0; i < options.ports; ++i) {
            if (sending && COMTXQueueUsed(i) < chunk) {
                for (int k = 0; k < chunk; ++k) {
                    block[k] = static_cast<char>((sent[i] + k) & 0xFF);
                }
                int written = 0;
                COMWriteBuffer(i, block.data(), nullptr, chunk, &written);
                sent[i] += written;
            }
            const int used = std::min(COMRXQueueUsed(i), 2048);
            if (used <= 0) {
                continue;
            }
            if (COMReadBuffer(i, buffer, stats, used) != 0) {
                lost[i] += used;  // an overflow of the receive queue
                continue;
            }
            const pc::Nanos at = machine.clock().hostNow();
            const FrameClock& source = *clocks[peerOf(i, options.ports)];
            pc::MachineLock guard(machine.lock());
            for (int k = 0; k < used; ++k) {
                if (stats[k].nLineStatus & 0x02) {
                    ++overruns[i];
                }
                // A byte that is not the next of the stream follows a gap: the bytes between
                // were lost (counted modulo 256, as the stream's bytes are).
                const int gap = (static_cast<unsigned char>(buffer[k]) - next[i]) & 0xFF;
                lost[i] += gap;
                next[i] += gap;
                const pc::Nanos end = source.end(static_cast<std::size_t>(next[i]));
                if (end >= 0) {
                    latencies.push_back(static_cast<double>(at - end) / 1e6);
                }
                ++next[i];
                ++received[i];
            }
        }
    };

    // A settling half second, then the measured stretch.
    // The flow looks at the clock only every so many passes, as a program would look at a
    // timer: a clock read per pass would be most of its work.
    using Seconds = std::chrono::duration<double>;
    auto machineNow = [&] {
        pc::MachineLock guard(machine.lock());
        return machine.clock().now();
    };
    auto elapsedSince = [&](pc::Nanos machineFrom, std::chrono::steady_clock::time_point from) {
        if (options.manual) {
            return static_cast<double>(machineNow() - machineFrom) / 1e9;
        }
        return Seconds(std::chrono::steady_clock::now() - from).count();
    };
    // On the manual clock a halt does not sleep: its count stands for the wake-ups.
    auto wakeCount = [&] { return options.manual ? machine.cpu().halts() : machine.cpu().wakes(); };
    auto runFor = [&](double seconds, bool sending) {
        const pc::Nanos machineFrom = machineNow();
        const auto from = std::chrono::steady_clock::now();
        for (unsigned pass = 0;; ++pass) {
            if ((pass & 63) == 0 && elapsedSince(machineFrom, from) >= seconds) {
                return;
            }
            service(sending);
        }
    };
    runFor(0.5, true);
    latencies.clear();
    std::vector<long long> startReceived = received;
    machine.clock().resetStatistics();
    const std::uint64_t wakesStart = wakeCount();
    const std::uint64_t takenStart = machine.cpu().interruptsTaken();
    const std::uint64_t eventsStart = machine.clock().eventsRun();
    const std::uint64_t doorbellsStart = machine.cpu().doorbells();
    const long long cpuStart = processCpuNanos();
    const pc::Nanos machineBegin = machineNow();
    const auto begin = std::chrono::steady_clock::now();
    runFor(options.seconds, true);
    const long long cpuEnd = processCpuNanos();
    const double seconds = elapsedSince(machineBegin, begin);
    pResult->lagMs = static_cast<double>(machine.clock().maxLateness()) / 1e6;
    pResult->wakesPerSecond = static_cast<double>(wakeCount() - wakesStart) / seconds;
    pResult->interruptsPerSecond =
        static_cast<double>(machine.cpu().interruptsTaken() - takenStart) / seconds;
    pResult->eventsPerSecond =
        static_cast<double>(machine.clock().eventsRun() - eventsStart) / seconds;
    pResult->doorbells = machine.cpu().doorbells() - doorbellsStart;
    std::vector<long long> endReceived = received;
    // Drain: what was sent must arrive.
    const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto drained = [&] {
        for (int i = 0; i < options.ports; ++i) {
            if (next[i] < sent[peerOf(i, options.ports)]) {
                return false;
            }
        }
        return true;
    };
    while (!drained() && std::chrono::steady_clock::now() < drainUntil) {
        runFor(0.01, false);
    }

    pResult->seconds = seconds;
    pResult->cpuShare = static_cast<double>(cpuEnd - cpuStart) / 1e9 / seconds;
    pResult->perPort.clear();
    pResult->overruns = 0;
    pResult->lost = 0;
    for (int i = 0; i < options.ports; ++i) {
        pResult->perPort.push_back(static_cast<double>(endReceived[i] - startReceived[i]) /
                                   seconds);
        pResult->overruns += overruns[i];
        pResult->lost += lost[i] + (sent[peerOf(i, options.ports)] - next[i]);
    }
    pResult->latencies = std::move(latencies);
    COMShutdown();
    machine.powerOff();
    return true;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    const std::size_t index = std::min(
        values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
    return values[index];
}

bool parse(int argc, char** argv, Options* pOptions) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--ports") {
            pOptions->ports = std::atoi(value.c_str());
            if (pOptions->ports != 1 && pOptions->ports != 2 && pOptions->ports != 4) {
                return false;
            }
        } else if (arg == "--rate") {
            pOptions->rate = std::atoi(value.c_str());
            if (pOptions->rate <= 0 || 115200 % pOptions->rate != 0) {
                return false;
            }
        } else if (arg == "--chip") {
            if (value != "16550A" && value != "16450") {
                return false;
            }
            pOptions->fifo = value == "16550A";
        } else if (arg == "--seconds") {
            pOptions->seconds = std::atof(value.c_str());
            if (pOptions->seconds <= 0) {
                return false;
            }
        } else if (arg == "--clock") {
            if (value != "real" && value != "manual") {
                return false;
            }
            pOptions->manual = value == "manual";
        } else if (arg == "--lag") {
            const int ms = std::atoi(value.c_str());
            if (ms <= 0) {
                return false;
            }
            pOptions->lagBudget = ms * pc::kMillisecond;
        } else if (arg == "--runs") {
            pOptions->runs = std::atoi(value.c_str());
            if (pOptions->runs <= 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: multiport [--ports 1|2|4] [--rate BITS] [--chip 16550A|16450] "
                     "[--seconds S] [--runs N] [--clock real|manual] [--lag MS]\n");
        return 2;
    }
    const double lineRate = options.rate / 10.0;
    bool clean = true;
    for (int run = 0; run < options.runs; ++run) {
        RunResult result;
        if (!runOnce(options, &result)) {
            return 2;
        }
        double slowest = result.perPort.empty() ? 0 : result.perPort[0];
        std::string rates;
        for (double rate : result.perPort) {
            slowest = std::min(slowest, rate);
            char text[32];
            std::snprintf(text, sizeof text, "%s%.1f", rates.empty() ? "" : " ", rate);
            rates += text;
        }
        const double p50 = percentile(result.latencies, 0.50);
        const double p99 = percentile(result.latencies, 0.99);
        const double max = percentile(result.latencies, 1.0);
        std::printf(
            "multiport: %d port%s %d bit/s %s %.1f s: cpu %.2f%% of one core; chars/s per port "
            "%s (slowest %.2f%% of %.0f); overruns %lld; lost %lld; frame end to COMReadBuffer "
            "p50 %.3f p99 %.3f max %.3f ms; machine time lag max %.3f ms; per second %.0f "
            "wake-ups, %.0f interrupts, %.0f events; %llu doorbells\n",
            options.ports, options.ports == 1 ? "" : "s", options.rate,
            options.fifo ? "16550A" : "16450", result.seconds, 100.0 * result.cpuShare,
            rates.c_str(), 100.0 * slowest / lineRate, lineRate, result.overruns, result.lost, p50,
            p99, max, result.lagMs, result.wakesPerSecond, result.interruptsPerSecond,
            result.eventsPerSecond, result.doorbells);
        std::fflush(stdout);
        clean = clean && result.overruns == 0 && result.lost == 0;
    }
    return clean ? 0 : 1;
}

// The COM library on the modelled PC with line pacing off.
//
// BM_ComThroughput: COMWriteBuffer on port 0 to COMReadBuffer on port 1 through a null modem,
// with the 16550A's FIFO (receive trigger 8, bursts of 16) and without it (16450s: one
// interrupt per character each way). Counters: chars_per_s, and x_line_limit, that rate as a
// multiple of 11520 characters per second, a real line at 115200 bit/s with 8N1 frames.
//
// BM_ComReceivePath: a scripted peer hands port 0 (a 16450) one character at a time and the
// library takes each through the whole interrupt path (wrapper, stub, COMPortISR, queue);
// BM_ComReceiveBaseline does the same with the port closed, so the UART only overwrites its
// receive buffer. The difference per character is the interrupt path's cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "machine/machine.h"
#include "machine/null_modem.h"
#include "machine/scripted_peer.h"
#include "serial/com.h"

namespace {

constexpr int kCharsPerIteration = 4096;
constexpr double kLineLimit = 11520.0;

pc::MachineConfig BenchConfig() {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.pacing = false;
    return config;
}

void BM_ComThroughput(benchmark::State& state) {
    const bool bFIFO = state.range(0) != 0;
    const pc::ChipKind kind = bFIFO ? pc::ChipKind::k16550A : pc::ChipKind::k16450;
    auto [a, b] = pc::NullModem::make();
    pc::MachineConfig config = BenchConfig();
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, kind, a});
    config.uarts.push_back(pc::UartSpec{0x2F8, 3, kind, b});
    pc::Machine machine(config);
    machine.boot();
    if (COMPortOpen(0, 115200, 8, 'N', 1, 0, nullptr) != 0 ||
        COMPortOpen(1, 115200, 8, 'N', 1, 0, nullptr) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::string block(kCharsPerIteration, '\0');
    for (int i = 0; i < kCharsPerIteration; ++i) {
        block[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    }
    char aBuf[512];
    double chars = 0;
    bool bLost = false;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int nSent = 0;
        int nReceived = 0;
        while (nReceived < kCharsPerIteration) {
            if (nSent < kCharsPerIteration) {
                int nWritten = 0;
                COMWriteBuffer(0, block.data() + nSent, nullptr, kCharsPerIteration - nSent,
                               &nWritten);
                nSent += nWritten;
            }
            int nUsed = COMRXQueueUsed(1);
            if (nUsed > static_cast<int>(sizeof aBuf)) {
                nUsed = sizeof aBuf;
            }
            const int nResult = nUsed > 0 ? COMReadBuffer(1, aBuf, nullptr, nUsed) : -4;
            if (nResult == 0) {
                nReceived += nUsed;
            } else if (nResult == -3 || COMPorts[1].nError != 0) {
                bLost = true;
                break;
            } else if (nSent == kCharsPerIteration) {
                machine.clock().runToNextEvent();  // the FIFO time-out for the last few
            }
        }
        chars += nReceived;
        if (bLost) {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (bLost) {
        state.SkipWithError("receive overflow");
    }
    state.counters["chars_per_s"] = benchmark::Counter(chars, benchmark::Counter::kIsRate);
    state.counters["x_line_limit"] = chars / seconds / kLineLimit;
    state.counters["irqs_per_char"] = static_cast<double>(machine.cpu().interruptsTaken()) / chars;
    state.SetLabel(bFIFO ? "16550A, FIFO" : "16450, no FIFO");
    COMShutdown();
    machine.powerOff();
}
BENCHMARK(BM_ComThroughput)->Arg(1)->Arg(0)->UseRealTime();

// One character at a time from the peer into port 0; bOpen chooses whether the library takes
// it (interrupt path) or the closed UART just holds it.
void ReceiveLoop(benchmark::State& state, bool bOpen) {
    auto peer = pc::ScriptedPeer::make();
    pc::MachineConfig config = BenchConfig();
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16450, peer});
    pc::Machine machine(config);
    machine.boot();
    if (COMPortOpen(0, 115200, 8, 'N', 1, 0, nullptr) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    if (!bOpen) {
        COMPortClose(0);
    }
    std::uint64_t nChars = 0;
    for (auto _ : state) {
        peer->send(static_cast<std::uint16_t>(nChars & 0xFF));
        if (bOpen && (++nChars & 0x7F) == 0) {
            COMClearRXQueue(0);  // keep the queue from filling
        }
    }
    if (bOpen && COMPorts[0].nRXInts < static_cast<int>(state.iterations())) {
        state.SkipWithError("characters not serviced");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    COMShutdown();
    machine.powerOff();
}

void BM_ComReceivePath(benchmark::State& state) {
    ReceiveLoop(state, true);
}
BENCHMARK(BM_ComReceivePath);

void BM_ComReceiveBaseline(benchmark::State& state) {
    ReceiveLoop(state, false);
}
BENCHMARK(BM_ComReceiveBaseline);

}  // namespace

BENCHMARK_MAIN();

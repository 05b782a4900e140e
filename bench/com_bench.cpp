// The COM library on the modelled PC with line pacing off.
//
// BM_ComThroughput: COMWriteBuffer on port 0 to COMReadBuffer on port 1 through a null modem,
// with the 16550A's FIFO (receive trigger 8, bursts of 16) and without it (16450s: one
// interrupt per character each way), one way and full duplex (port 1 sends to port 0 at the
// same time). Counters: chars_per_s (both directions together), and x_line_limit, that rate as
// a multiple of 11520 characters per second, one direction of a real line at 115200 bit/s with
// 8N1 frames.
//
// BM_ComReceivePath: a scripted peer hands port 0 (a 16450) one character at a time and the
// library takes each through the whole interrupt path (wrapper, stub, COMPortISR, queue);
// BM_ComReceiveBaseline does the same with the port closed, so the UART only overwrites its
// receive buffer. The difference per character is the interrupt path's cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "machine/lines/null_modem.h"
#include "machine/lines/scripted_peer.h"
#include "machine/pc/machine.h"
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

// One direction of a transfer: the bytes `block` still to send from port `from`, and what
// port `to` has received of them.
struct Direction {
    int from;
    int to;
    int sent = 0;
    int received = 0;
};

// Sends what fits and takes what arrived; false when the receiver lost bytes.
bool Pump(Direction* pDirection, const std::string& block, char* pBuf, int nBufSize) {
    if (pDirection->sent < kCharsPerIteration) {
        int nWritten = 0;
        COMWriteBuffer(pDirection->from, block.data() + pDirection->sent, nullptr,
                       kCharsPerIteration - pDirection->sent, &nWritten);
        pDirection->sent += nWritten;
    }
    int nUsed = COMRXQueueUsed(pDirection->to);
    if (nUsed > nBufSize) {
        nUsed = nBufSize;
    }
    const int nResult = nUsed > 0 ? COMReadBuffer(pDirection->to, pBuf, nullptr, nUsed) : -4;
    if (nResult == 0) {
        pDirection->received += nUsed;
    }
    return nResult != -3 && COMPorts[pDirection->to].nError == 0;
}

// range(0): FIFO; range(1): full duplex (port 1 sends to port 0 at the same time).
void BM_ComThroughput(benchmark::State& state) {
    const bool bFIFO = state.range(0) != 0;
    const bool bDuplex = state.range(1) != 0;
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
        Direction aDirections[2] = {{0, 1}, {1, 0}};
        const int nDirections = bDuplex ? 2 : 1;
        auto done = [&] {
            for (int i = 0; i < nDirections; ++i) {
                if (aDirections[i].received < kCharsPerIteration) {
                    return false;
                }
            }
            return true;
        };
        while (!done() && !bLost) {
            bool bAllSent = true;
            for (int i = 0; i < nDirections; ++i) {
                bLost = bLost || !Pump(&aDirections[i], block, aBuf, sizeof aBuf);
                bAllSent = bAllSent && aDirections[i].sent == kCharsPerIteration;
            }
            if (bAllSent && !done()) {
                machine.clock().runToNextEvent();  // the FIFO time-out for the last few
            }
        }
        for (int i = 0; i < nDirections; ++i) {
            chars += aDirections[i].received;
        }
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
    state.SetLabel(std::string(bFIFO ? "16550A, FIFO" : "16450, no FIFO") +
                   (bDuplex ? ", full duplex" : ", one way"));
    COMShutdown();
    machine.powerOff();
}
BENCHMARK(BM_ComThroughput)->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})->UseRealTime();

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

// Characters per second through the modelled UARTs and the CPU's interrupt delivery, with
// line pacing off: COM1 sends to COM2 over a null modem; the program's flow fills COM1's
// transmitter whenever LSR shows THR empty (one byte without FIFO, sixteen with), and COM2's
// interrupt routine empties its receiver while LSR shows data, then sends the end of
// interrupt. Without FIFO every character is one interrupt; with the FIFO (trigger 14) one
// interrupt takes fourteen or more, and the few left below the trigger at the end come with
// the character time-out.
//
// The full-duplex case sends from COM2 to COM1 at the same time. Counters: chars_per_s (both
// directions together), and x_line_limit, the same rate as a multiple of 11520 characters
// per second, the limit of one direction of a real line at 115200 bit/s with 8N1 frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "interrupts/platform.h"
#include "machine/lines/null_modem.h"
#include "machine/pc/machine.h"

namespace {

constexpr int kCom1 = 0x3F8;
constexpr int kCom2 = 0x2F8;
// Characters sent per benchmark iteration: enough that the time-out at the end of a burst
// is a small part of the work.
constexpr int kCharsPerIteration = 4096;
constexpr double kLineLimit = 11520.0;

std::uint64_t gReceived = 0;
std::uint64_t gReceived1 = 0;
std::uint8_t gSum = 0;

template <int kBase, std::uint64_t* pCount>
void receiveRoutine() {
    while ((PortIn(kBase + 2) & 0x01) == 0) {
        while (PortIn(kBase + 5) & 0x01) {
            gSum = static_cast<std::uint8_t>(gSum + PortIn(kBase));
            ++*pCount;
        }
    }
    PortOut(0x20, 0x20);
}

void program(int base, bool fifo) {
    PortOut(base + 3, 0x80);
    PortOut(base + 0, 1);  // 115200 bit/s
    PortOut(base + 1, 0);
    PortOut(base + 3, 0x03);  // 8N1
    PortOut(base + 2, fifo ? 0xC7 : 0x00);
}

// Fills a transmitter whose LSR shows THR empty with up to `burst` more of `count` bytes.
void topUp(int base, int burst, int count, int* pSent) {
    if (*pSent < count && (PortIn(base + 5) & 0x20)) {
        for (int i = 0; i < burst && *pSent < count; ++i, ++*pSent) {
            PortOut(base, static_cast<std::uint8_t>(*pSent));
        }
    }
}

// range(0): FIFO; range(1): full duplex (COM2 sends to COM1 at the same time, each side's
// routine empties its own receiver).
void BM_NullModemThroughput(benchmark::State& state) {
    const bool fifo = state.range(0) != 0;
    const bool duplex = state.range(1) != 0;
    auto [a, b] = pc::NullModem::make();
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.systemTimer = false;
    config.pacing = false;
    config.uarts.push_back(pc::UartSpec{kCom1, 4, pc::ChipKind::k16550A, a});
    config.uarts.push_back(pc::UartSpec{kCom2, 3, pc::ChipKind::k16550A, b});
    pc::Machine machine(config);
    machine.boot();
    machine.dpmi().setVector(
        0x0B, pc::FarAddress{pc::DpmiHost::kCodeSelector,
                             reinterpret_cast<std::uintptr_t>(&receiveRoutine<kCom2, &gReceived>)});
    machine.dpmi().setVector(
        0x0C,
        pc::FarAddress{pc::DpmiHost::kCodeSelector,
                       reinterpret_cast<std::uintptr_t>(&receiveRoutine<kCom1, &gReceived1>)});
    program(kCom1, fifo);
    program(kCom2, fifo);
    PortOut(kCom2 + 4, 0x08);  // OUT2
    PortOut(kCom2 + 1, 0x01);  // received data and time-out
    std::uint8_t mask = PortIn(0x21) & ~0x08;
    if (duplex) {
        PortOut(kCom1 + 4, 0x08);
        PortOut(kCom1 + 1, 0x01);
        mask &= ~0x10;
    }
    PortOut(0x21, mask);
    const int burst = fifo ? 16 : 1;

    gReceived = gReceived1 = 0;
    std::uint64_t target = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        target += kCharsPerIteration;
        int sent = 0;
        int sent1 = duplex ? 0 : kCharsPerIteration;
        while (sent < kCharsPerIteration || sent1 < kCharsPerIteration) {
            topUp(kCom1, burst, kCharsPerIteration, &sent);
            topUp(kCom2, burst, kCharsPerIteration, &sent1);
        }
        // The bytes left below the trigger arrive with the time-out.
        while (gReceived < target || (duplex && gReceived1 < target)) {
            machine.clock().runToNextEvent();
        }
    }
    if (gReceived != target || (duplex && gReceived1 != target)) {
        state.SkipWithError("characters lost");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double chars = static_cast<double>(gReceived + gReceived1);
    state.counters["chars_per_s"] = benchmark::Counter(chars, benchmark::Counter::kIsRate);
    state.counters["x_line_limit"] = chars / seconds / kLineLimit;
    state.counters["irqs_per_char"] = static_cast<double>(machine.cpu().interruptsTaken()) / chars;
    state.SetLabel(std::string(fifo ? "FIFO, trigger 14" : "no FIFO") +
                   (duplex ? ", full duplex" : ", one way"));
    machine.powerOff();
}
BENCHMARK(BM_NullModemThroughput)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

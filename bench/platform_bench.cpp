// Cost of the platform's two hottest services on the modelled PC: the interrupt flag pair and
// one port access.
#include <benchmark/benchmark.h>

#include "interrupts/platform.h"
#include "machine/pc/machine.h"

namespace {

pc::MachineConfig benchConfig() {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.systemTimer = false;
    config.idleAdvancesClock = false;
    return config;
}

void BM_InterruptsOffOn(benchmark::State& state) {
    pc::Machine machine(benchConfig());
    machine.boot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(InterruptsOff());
        benchmark::DoNotOptimize(InterruptsOn());
    }
}
BENCHMARK(BM_InterruptsOffOn);

void BM_PortInUnclaimed(benchmark::State& state) {
    pc::Machine machine(benchConfig());
    machine.boot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(PortIn(0x3E8 + 5));
    }
}
BENCHMARK(BM_PortInUnclaimed);

void BM_PortOutPicMask(benchmark::State& state) {
    pc::Machine machine(benchConfig());
    machine.boot();
    for (auto _ : state) {
        PortOut(0x21, 0xB8);
    }
}
BENCHMARK(BM_PortOutPicMask);

// Taking an interrupt from the program's main flow: IRQ 3 rises, the next delivery point takes
// it, the routine at the vector returns at once, and the loop sends the EOI. BM_TakeSetUp is
// the same loop with the flag off (the line rises and the EOI goes out, nothing is taken): the
// difference is the cost of taking one interrupt. BM_IndirectCall is a plain call through a
// function pointer, the least an interrupt could cost.
void EmptyRoutine() {}

void TakeLoop(benchmark::State& state, bool bTake) {
    pc::Machine machine(benchConfig());
    machine.boot();
    PortOut(0x21, 0x00);
    machine.dpmi().setVector(0x0B, pc::FarAddress{pc::DpmiHost::kCodeSelector,
                                                  reinterpret_cast<std::uintptr_t>(EmptyRoutine)});
    if (!bTake) {
        InterruptsOff();
    }
    for (auto _ : state) {
        {
            pc::MachineLock guard(machine.lock());
            machine.pic().setIrq(3, false);
            machine.pic().setIrq(3, true);
        }
        machine.cpu().deliverPending();
        machine.pokeIo(0x20, 0x20);
    }
    if (bTake && machine.cpu().interruptsTaken() < static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("interrupts not taken");
    }
    InterruptsOn();
}

void BM_TakeInterrupt(benchmark::State& state) {
    TakeLoop(state, true);
}
BENCHMARK(BM_TakeInterrupt);

void BM_TakeSetUp(benchmark::State& state) {
    TakeLoop(state, false);
}
BENCHMARK(BM_TakeSetUp);

void (*volatile gIndirect)() = EmptyRoutine;

void BM_IndirectCall(benchmark::State& state) {
    for (auto _ : state) {
        gIndirect();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IndirectCall);

}  // namespace

BENCHMARK_MAIN();

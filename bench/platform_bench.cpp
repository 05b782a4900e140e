// Cost of the platform's two hottest services on the modelled PC: the interrupt flag pair and
// one port access.
#include <benchmark/benchmark.h>

#include "interrupts/platform.h"
#include "machine/machine.h"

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

}  // namespace

BENCHMARK_MAIN();

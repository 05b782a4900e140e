// The CPU: the interrupt flag, delivery points, nesting, the doorbell and the idle halt.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "interrupts/platform.h"
#include "machine/support/test_machine.h"

namespace {

using pc::Machine;
using pc::MachineLock;
using support::hookIrq;

std::atomic<int> gRuns3{0};
std::atomic<int> gRuns4{0};
std::atomic<int> gFlagInRoutine{-1};
std::vector<int> gOrder;

// IRQ 3: acknowledges, records the flag it runs with, and drops its line.
void routine3() {
    gFlagInRoutine = pc::Machine::current()->cpu().interruptFlag();
    gOrder.push_back(3);
    ++gRuns3;
    PortOut(0x20, 0x20);
}

// IRQ 4: acknowledges, then sets the flag so that IRQ 3 (raised meanwhile) nests.
void routine4() {
    gOrder.push_back(4);
    PortOut(0x20, 0x20);
    Machine::current()->setIrqLine(3, true);  // a higher line arrives while 4 runs
    gOrder.push_back(40);                     // the flag is off: nothing nests yet
    InterruptsOn();
    gOrder.push_back(41);
    ++gRuns4;
}

class CpuTest : public ::testing::Test {
  protected:
    CpuTest() : machine_(support::bareConfig()) {}
    void SetUp() override {
        gRuns3 = gRuns4 = 0;
        gOrder.clear();
        machine_.boot();
        support::unmaskAll(machine_);
        hookIrq(machine_, 3, routine3);
        hookIrq(machine_, 4, routine4);
    }
    // A device event on the clock that raises IRQ 3.
    void raiseIrq3After(pc::Nanos delay) {
        MachineLock guard(machine_.lock());
        machine_.clock().armAfter(raise3_, delay);
    }
    static void raise3(void* self) { static_cast<CpuTest*>(self)->machine_.pic().setIrq(3, true); }
    void raiseQuietly(int irq) {
        MachineLock guard(machine_.lock());
        machine_.pic().setIrq(irq, true);
    }
    Machine machine_;
    pc::ClockEvent raise3_{raise3, this};
};

TEST_F(CpuTest, FlagGatesDeliveryAndRoutineRunsWithFlagOff) {
    EXPECT_EQ(InterruptsOff(), 1);
    machine_.setIrqLine(3, true);
    EXPECT_EQ(gRuns3, 0) << "flag off: nothing is taken";
    EXPECT_EQ(InterruptsOn(), 0);
    EXPECT_EQ(gRuns3, 1) << "setting the flag is a delivery point";
    EXPECT_EQ(gFlagInRoutine, 0);
    EXPECT_EQ(machine_.cpu().interruptFlag(), 1) << "the return restores the flag";
}

TEST_F(CpuTest, EachDeliveryPointTakesAPendingInterrupt) {
    raiseQuietly(3);
    EXPECT_EQ(gRuns3, 0) << "raising under the lock alone is no delivery point";
    PortIn(0x80);
    EXPECT_EQ(gRuns3, 1) << "after a port access";

    machine_.setIrqLine(3, false);
    machine_.setIrqLine(3, true);
    EXPECT_EQ(gRuns3, 2) << "raising a line from the CPU thread";

    machine_.setIrqLine(3, false);
    raiseQuietly(3);
    machine_.cpu().deliveryPoint();
    EXPECT_EQ(gRuns3, 3);
}

TEST_F(CpuTest, RoutineThatSetsTheFlagLetsAHigherLineNest) {
    machine_.setIrqLine(4, true);
    EXPECT_EQ(gOrder, (std::vector<int>{4, 40, 3, 41}));
    EXPECT_EQ(machine_.cpu().interruptsTaken(), 2u);
}

TEST_F(CpuTest, ManualClockDeliversAfterEachEvent) {
    raiseIrq3After(5 * pc::kMillisecond);
    machine_.clock().advance(4 * pc::kMillisecond);
    EXPECT_EQ(gRuns3, 0);
    machine_.clock().advance(1 * pc::kMillisecond);
    EXPECT_EQ(gRuns3, 1);
}

TEST_F(CpuTest, IdlePollingHaltsAndTimeJumpsToTheNextEventInManualMode) {
    raiseIrq3After(3 * pc::kSecond);
    while (gRuns3 == 0) {  // the program only polls the flag
        InterruptsOff();
        InterruptsOn();
    }
    EXPECT_GE(machine_.cpu().halts(), 1u);
    MachineLock guard(machine_.lock());
    EXPECT_EQ(machine_.clock().now(), 3 * pc::kSecond);
}

// Real-time mode: a booted machine with IRQ 3 hooked, and a device thread that raises it.
class CpuRealTimeTest : public ::testing::Test {
  protected:
    CpuRealTimeTest() : machine(realTimeConfig()) {}
    static pc::MachineConfig realTimeConfig() {
        pc::MachineConfig config = support::bareConfig();
        config.clock = pc::ClockMode::kRealTime;
        return config;
    }
    void SetUp() override {
        machine.boot();
        support::unmaskAll(machine);
        gRuns3 = 0;
        hookIrq(machine, 3, routine3);
    }
    std::thread raiseIrq3FromADeviceThreadAfter(std::chrono::milliseconds delay) {
        return std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            MachineLock guard(machine.lock());
            machine.pic().setIrq(3, true);
        });
    }
    Machine machine;
};

// Real-time mode: a device thread raises a line while the program's flow is busy with no
// delivery point at all; the watchdog's doorbell interrupts it.
TEST_F(CpuRealTimeTest, DoorbellInterruptsABusyFlow) {
    std::thread device = raiseIrq3FromADeviceThreadAfter(std::chrono::milliseconds(20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    volatile unsigned long spins = 0;
    while (gRuns3 == 0 && std::chrono::steady_clock::now() < deadline) {
        spins = spins + 1;  // pure computation: no port access, no flag change
    }
    device.join();
    EXPECT_EQ(gRuns3, 1);
    EXPECT_EQ(machine.cpu().halts(), 0u) << "the flow never polled, so never halted";
}

TEST_F(CpuRealTimeTest, HaltedPollWakesWhenIntrRises) {
    std::thread device = raiseIrq3FromADeviceThreadAfter(std::chrono::milliseconds(100));
    unsigned long polls = 0;
    while (gRuns3 == 0) {
        InterruptsOff();
        InterruptsOn();
        ++polls;
    }
    device.join();
    EXPECT_GE(machine.cpu().halts(), 1u);
    // 100 ms of polling without halting would be tens of millions of polls.
    EXPECT_LT(polls, 1000000u);
}

// Machine work done for interrupt-level code runs on the machine's own stack, not on the
// (small) stack the routine runs on.
class StackProbe : public pc::IoDevice {
  public:
    std::uint8_t ioRead(std::uint16_t) override {
        char local = 0;
        onMachineStack = pc::Machine::current()->cpu().onMachineStack(&local);
        return 0;
    }
    void ioWrite(std::uint16_t, std::uint8_t) override {}
    bool onMachineStack = false;
};

StackProbe* gProbe = nullptr;

void probingRoutine() {
    PortIn(0x300);
    PortOut(0x20, 0x20);
}

TEST(CpuStackTest, PortAccessAtInterruptLevelRunsOnTheMachineStack) {
    Machine machine(support::bareConfig());
    StackProbe probe;
    gProbe = &probe;
    machine.mapIo(0x300, 1, &probe);
    machine.boot();
    PortIn(0x300);
    EXPECT_FALSE(probe.onMachineStack) << "the program's flow uses its own stack";
    support::unmaskAll(machine);
    hookIrq(machine, 5, probingRoutine);
    machine.setIrqLine(5, true);
    EXPECT_TRUE(probe.onMachineStack);
}

}  // namespace

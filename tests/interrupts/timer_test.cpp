// The tick timers on the modelled PC's system timer: the count arithmetic, when a timer fires,
// callback order and arguments, the busy flag, restarting, set-up failures and assertions.
#include "interrupts/timer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "interrupts/irq_g.h"
#include "interrupts/platform.h"
#include "interrupts/support/interrupt_test.h"
#include "interrupts/test_point.h"
#include "machine/heapfault/heap.h"

extern "C" const char __start_timer_isr[];
extern "C" const char __stop_timer_isr[];

namespace {

using support::AssertionReport;
using support::MachineTest;

// One callback call: its argument, the tick count then and the interrupt flag it ran with.
struct Call {
    int nEvent;
    std::uint32_t nTick;
    int nFlag;
};
Call gCalls[16];
int gCallCount;

void Record(int nEvent) {
    if (gCallCount < 16) {
        gCalls[gCallCount++] = {nEvent, nTicks, pc::Machine::current()->cpu().interruptFlag()};
    }
}

class TimerTest : public MachineTest {
  protected:
    TimerTest() : MachineTest(true) {}

    void Ticks(int n) { machine_.clock().advance(n * pc::kTimerPeriod); }

    pc::Nanos Now() {
        pc::MachineLock guard(machine_.lock());
        return machine_.clock().now();
    }

    // The time of the system timer's next tick (its rising edges fall on whole periods).
    pc::Nanos NextTick() { return (Now() / pc::kTimerPeriod + 1) * pc::kTimerPeriod; }
};

TEST_F(TimerTest, TimeInMillisecondsGivesTheCount) {
    ASSERT_EQ(TIMERInit(), 1);
    const struct {
        int nTime;
        int nCount;
    } kCases[] = {{0, 1},  {49, 1},  {50, 2},  {99, 2},  {100, 3},  {1000, 21},
                  {-1, 1}, {-49, 1}, {-50, 0}, {-99, 0}, {-100, -1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "nTime " << c.nTime);
        TIMERSet(3, c.nTime, Record);
        EXPECT_EQ(Timers[3].nTimer, c.nCount);
        EXPECT_EQ(Timers[3].Callback, Record);
        if (c.nCount >= 0) {
            EXPECT_EQ(TIMERExpired(3), c.nCount == 0 ? 1 : 0);
        }
    }
}

TEST_F(TimerTest, TimerFiresOnTheCthTickAfterTheCall) {
    ASSERT_EQ(TIMERInit(), 1);
    // Armed just after a tick, the c-th tick comes c whole periods later; armed just before
    // one, c - 1 periods and a nanosecond later.
    const struct {
        int nCount;
        bool bJustBeforeATick;
    } kCases[] = {{1, false}, {1, true}, {2, false}, {2, true}, {21, false}, {21, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message()
                     << "count " << c.nCount << (c.bJustBeforeATick ? ", just before" : ", after")
                     << " a tick");
        machine_.clock().advanceTo(NextTick() - (c.bJustBeforeATick ? 1 : 0));
        gCallCount = 0;
        TIMERSet(6, (c.nCount - 1) * 50, Record);
        const std::uint32_t nTicksAtSet = nTicks;
        const pc::Nanos nFiring = NextTick() + (c.nCount - 1) * pc::kTimerPeriod;

        machine_.clock().advanceTo(nFiring - 1);
        EXPECT_EQ(TIMERExpired(6), 0);
        EXPECT_EQ(gCallCount, 0);
        machine_.clock().advanceTo(nFiring);
        EXPECT_EQ(TIMERExpired(6), 1);
        ASSERT_EQ(gCallCount, 1);
        EXPECT_EQ(gCalls[0].nEvent, 6 * 256 + 5);
        EXPECT_EQ(gCalls[0].nTick - nTicksAtSet, static_cast<std::uint32_t>(c.nCount));
        EXPECT_EQ(gCalls[0].nFlag, 0) << "callbacks run in the interrupt, flag off";

        Ticks(3);
        EXPECT_EQ(gCallCount, 1) << "a timer that ran out stays idle";
        EXPECT_EQ(Timers[6].nTimer, 0);
    }
}

TEST_F(TimerTest, IdleTimersReportExpiredAndCallNothing) {
    ASSERT_EQ(TIMERInit(), 1);
    TIMERSet(1, 0, nullptr);   // null callback: runs out silently
    TIMERSet(2, 500, Record);  // cleared before it runs out
    TIMERClear(2);
    TIMERSet(3, -50, Record);  // count 0: expired at once
    EXPECT_EQ(Timers[2].Callback, nullptr);
    EXPECT_EQ(TIMERExpired(2), 1);
    EXPECT_EQ(TIMERExpired(3), 1);
    Ticks(20);
    for (int nTimer = 0; nTimer < TIMER_COUNT; ++nTimer) {
        EXPECT_EQ(TIMERExpired(nTimer), 1) << "timer " << nTimer;
    }
    EXPECT_EQ(gCallCount, 0);
}

TEST_F(TimerTest, CallbacksOfOneTickRunFromTheHighestTimerDown) {
    ASSERT_EQ(TIMERInit(), 1);
    for (int nTimer : {2, 5, 0, 7}) {
        TIMERSet(nTimer, 100, Record);
    }
    Ticks(2);
    EXPECT_EQ(gCallCount, 0);
    Ticks(1);
    const int kExpected[] = {7 * 256 + 5, 1285, 517, 5};
    ASSERT_EQ(gCallCount, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(gCalls[i].nEvent, kExpected[i]) << "call " << i;
        EXPECT_EQ(gCalls[i].nTick, 3u);
    }
}

TEST_F(TimerTest, TickWhileARecordChangesIsLostToTheTimers) {
    ASSERT_EQ(TIMERInit(), 1);
    TIMERSet(4, 100, Record);
    // A tick that lands between TIMERSet's (or TIMERClear's) two stores finds the busy flag
    // up. Here the flag is raised by hand as they raise it (a tick at the test build's point
    // between the stores follows in TimerPointTest).
    bTIMERBusy = 1;
    Ticks(1);
    bTIMERBusy = 0;
    EXPECT_EQ(nTicks, 1u) << "the tick is counted";
    EXPECT_EQ(Timers[4].nTimer, 3) << "but no timer counts it";
    Ticks(2);
    EXPECT_EQ(gCallCount, 0);
    Ticks(1);
    EXPECT_EQ(gCallCount, 1) << "the timer runs out one tick late";
}

// TIMERSet replacing a record while a tick comes between its two stores (the test build's
// delivery point there): the handler must leave the half-changed record alone, or it counts
// the new count down and calls the old callback.
int gOldRuns;
int gNewRuns;
int gPointsReached;
void OldCallback(int) {
    ++gOldRuns;
}
void NewCallback(int) {
    ++gNewRuns;
}
int TickAtTheFirstPoint() {
    return ++gPointsReached == 1;
}
void RaiseIrq0() {
    pc::Machine::current()->pic().setIrq(0, true);  // the machine lock is held here
}

class TimerPointTest : public MachineTest {};  // IRQ 0 raised by hand only

TEST_F(TimerPointTest, ATickBetweenTheStoresOfTIMERSetFindsTheRecordBusy) {
    ASSERT_EQ(TIMERInit(), 1);
    TIMERSet(4, 0, OldCallback);  // runs out at the next tick
    SetTestPointHooks(TickAtTheFirstPoint, RaiseIrq0);
    TIMERSet(4, 0, NewCallback);
    SetTestPointHooks(nullptr, nullptr);
    ASSERT_EQ(gPointsReached, 1) << "the point between the stores was reached";
    EXPECT_EQ(nTicks, 1u) << "the tick at the point was taken and counted";
    EXPECT_EQ(gOldRuns, 0) << "the old callback never runs for the new count";
    EXPECT_EQ(gNewRuns, 0);
    machine_.setIrqLine(0, false);
    Pulse(0);
    EXPECT_EQ(gOldRuns, 0);
    EXPECT_EQ(gNewRuns, 1) << "the new record runs out at the next tick";
    TIMERShutdown();
}

TEST_F(TimerTest, EveryTickIsPassedOnAndARestartCountsFromZero) {
    const pc::FarAddress bios = Vector(0);
    const std::uint32_t nTimeOfDay = machine_.bios().tickCount();
    ASSERT_EQ(TIMERInit(), 1);
    EXPECT_EQ(bTIMERInit, 1);
    EXPECT_EQ(Vector(0).offset, reinterpret_cast<uintptr_t>(IRQWrappers[0]));
    Ticks(5);
    EXPECT_EQ(nTicks, 5u);
    EXPECT_EQ(machine_.bios().tickCount() - nTimeOfDay, 5u) << "the BIOS still keeps the time";
    TIMERSet(1, 1000, Record);

    TIMERShutdown();
    EXPECT_EQ(bTIMERInit, 0);
    EXPECT_EQ(bInitIRQ, 0) << "IRQ 0 was the manager's last line";
    EXPECT_EQ(Vector(0).offset, bios.offset);
    Ticks(2);
    EXPECT_EQ(nTicks, 5u);
    EXPECT_EQ(Timers[1].nTimer, 21) << "records keep their values while stopped";
    EXPECT_EQ(machine_.bios().tickCount() - nTimeOfDay, 7u);

    ASSERT_EQ(TIMERInit(), 1);
    EXPECT_EQ(nTicks, 0u);
    EXPECT_EQ(Timers[1].nTimer, 0);
    EXPECT_EQ(Timers[1].Callback, nullptr);
    Ticks(3);
    EXPECT_EQ(nTicks, 3u);
    EXPECT_EQ(machine_.bios().tickCount() - nTimeOfDay, 10u);
}

TEST_F(TimerTest, InitLocksWhatTheHandlerTouches) {
    ASSERT_EQ(TIMERInit(), 1);
    const pc::DpmiHost& dpmi = machine_.dpmi();
    EXPECT_TRUE(dpmi.isLocked(Timers, sizeof Timers));
    EXPECT_TRUE(dpmi.isLocked(const_cast<const std::uint32_t*>(&nTicks), sizeof nTicks));
    EXPECT_TRUE(dpmi.isLocked(const_cast<const int*>(&bTIMERBusy), sizeof bTIMERBusy));
    EXPECT_TRUE(dpmi.isLocked(&bTIMERInit, sizeof bTIMERInit));
    const auto nSize = static_cast<std::uintptr_t>(__stop_timer_isr - __start_timer_isr);
    ASSERT_GT(nSize, 0u);
    EXPECT_TRUE(dpmi.isLocked(__start_timer_isr, nSize));
    const auto nHandler = reinterpret_cast<std::uintptr_t>(TIMERHandler);
    const auto nStart = reinterpret_cast<std::uintptr_t>(__start_timer_isr);
    EXPECT_TRUE(nHandler >= nStart && nHandler < nStart + nSize);
}

// Countdown over every lock call and allocation of TIMERInit, the IRQ manager's set-up
// included: each failure gives 0 and leaves IRQ 0 with the BIOS.
TEST_F(TimerTest, InitGivesZeroWhenIrq0CannotBeHooked) {
    const struct {
        const char* pName;
        int nPoints;
        void (*Arm)(pc::Machine&, int);
        long (*Calls)(pc::Machine&);
    } kFaults[] = {
        {"heap", IRQ_STACKS, [](pc::Machine&, int n) { pc::heap::failNthAllocation(n); },
         [](pc::Machine&) { return pc::heap::allocationCalls(); }},
        // The timers' own five locks, then the manager's fifteen.
        {"lock", 5 + 7 + IRQ_STACKS, [](pc::Machine& m, int n) { m.dpmi().failNthLock(n); },
         [](pc::Machine& m) { return static_cast<long>(m.dpmi().lockCalls()); }},
    };
    const pc::FarAddress bios = Vector(0);
    for (const auto& fault : kFaults) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << fault.pName << " fault at call " << n);
            fault.Arm(machine_, n);
            const long nCallsBefore = fault.Calls(machine_);
            const int nResult = TIMERInit();
            const long nCalls = fault.Calls(machine_) - nCallsBefore;
            fault.Arm(machine_, 0);
            if (nCalls < n) {
                EXPECT_EQ(nResult, 1) << "no fault was reached";
                EXPECT_EQ(n, fault.nPoints + 1);
                TIMERShutdown();
                break;
            }
            EXPECT_EQ(nResult, 0);
            EXPECT_EQ(bTIMERInit, 0);
            EXPECT_EQ(bInitIRQ, 0);
            EXPECT_EQ(Vector(0).offset, bios.offset);
            ASSERT_LE(n, fault.nPoints);
        }
    }
}

TEST_F(TimerTest, BrokenPreconditionsEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* pExpression;
        void (*Run)();
    } kCases[] = {
        {"!bTIMERInit",
         [] {
             TIMERInit();
             TIMERInit();
         }},
        {"bTIMERInit", [] { TIMERShutdown(); }},
        {"bTIMERInit", [] { TIMERSet(0, 100, nullptr); }},
        {"bTIMERInit",
         [] {
             TIMERInit();
             TIMERShutdown();
             TIMERSet(0, 100, nullptr);
         }},
        {"bTIMERInit", [] { TIMERExpired(0); }},
        {"bTIMERInit", [] { TIMERClear(0); }},
        {"nTimer < 8",
         [] {
             TIMERInit();
             TIMERSet(8, 100, nullptr);
         }},
        {"nTimer >= 0",
         [] {
             TIMERInit();
             TIMERSet(-1, 100, nullptr);
         }},
        {"nTimer < 8",
         [] {
             TIMERInit();
             TIMERExpired(8);
         }},
        {"nTimer >= 0",
         [] {
             TIMERInit();
             TIMERExpired(-1);
         }},
        {"nTimer < 8",
         [] {
             TIMERInit();
             TIMERClear(8);
         }},
        {"nTimer >= 0",
         [] {
             TIMERInit();
             TIMERClear(-1);
         }},
        // A count below zero never runs out.
        {"Timers[nTimer].nTimer == 0",
         [] {
             TIMERInit();
             TIMERSet(0, -100, nullptr);
             pc::Machine::current()->clock().advance(3 * pc::kTimerPeriod);
             TIMERExpired(0);
         }},
    };
    for (const auto& c : kCases) {
        EXPECT_EXIT(c.Run(), ::testing::ExitedWithCode(255),
                    AssertionReport("timer", c.pExpression));
    }
}

}  // namespace

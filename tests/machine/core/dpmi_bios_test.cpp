// The DPMI host's services and the BIOS's part of the machine.
#include <gtest/gtest.h>

#include "interrupts/platform.h"
#include "machine/heapfault/heap.h"
#include "machine/support/test_machine.h"
#include "machine/uart/uart.h"
#include "support/assertion_report.h"

namespace {

using pc::DpmiHost;
using pc::Machine;

// Locks are counted per 4096-byte page, not per region. The first region covers offsets 4000 to
// 4199, so it adds one to page 0 and one to page 1; the second adds one more to page 0 only.
TEST(DpmiTest, PageLockCountsOverOverlappingRegions) {
    DpmiHost dpmi;
    const std::uintptr_t page = 0x100000;
    ASSERT_TRUE(dpmi.lockRegion(page + 4000, 200));  // straddles pages 0 and 1
    ASSERT_TRUE(dpmi.lockRegion(page + 100, 10));    // page 0 again
    EXPECT_EQ(dpmi.pageLockCount(page), 2);
    EXPECT_EQ(dpmi.pageLockCount(page + 4096), 1);
    EXPECT_EQ(dpmi.pageLockCount(page + 8192), 0);
    // Unlocking takes one from each page the region touches: page 0 goes from 2 to 1, page 1 from
    // 1 to 0. That leaves page 1 as the unlocked page the next call needs for its failure.
    ASSERT_TRUE(dpmi.unlockRegion(page + 4000, 200));
    EXPECT_EQ(dpmi.pageLockCount(page), 1) << "still locked by the second region";
    EXPECT_EQ(dpmi.pageLockCount(page + 4096), 0);
    EXPECT_FALSE(dpmi.unlockRegion(page + 4096, 1)) << "unlocking an unlocked page fails";
    EXPECT_EQ(dpmi.lastError(), 0x8002);
    EXPECT_EQ(dpmi.pageLockCount(page), 1) << "a failed unlock changes nothing";
}

TEST(DpmiTest, RefusedLockLocksNothing) {
    DpmiHost dpmi;
    // The count starts at this call, so the first lock passes, the second is refused and the third
    // passes again on the very region that was refused.
    dpmi.failNthLock(2);
    EXPECT_TRUE(dpmi.lockRegion(0x200000, 10));
    EXPECT_FALSE(dpmi.lockRegion(0x300000, 10));
    EXPECT_EQ(dpmi.pageLockCount(0x300000), 0);
    EXPECT_TRUE(dpmi.lockRegion(0x300000, 10)) << "only the nth call fails";
}

TEST(DpmiTest, VectorsAndSelectors) {
    Machine machine(support::bareConfig());
    machine.boot();
    int selector = 0;
    uintptr_t offset = 0;
    // Vector 0x0C is IRQ 4, since the master 8259A's lines start at vector 8 on a PC.
    ASSERT_EQ(DPMIGetVector(0x0C, &selector, &offset), 0);
    EXPECT_EQ(selector, DpmiHost::kHostCodeSelector) << "IRQ 4 belongs to the BIOS at boot";
    EXPECT_NE(offset, 0u);
    ASSERT_EQ(DPMISetVector(0x0C, GetCodeSelector(), 0x1234), 0);
    EXPECT_EQ(machine.dpmi().vector(0x0C).offset, 0x1234u);
    EXPECT_EQ(DPMISetVector(0x0C, 0x0777, 0x1234), -1) << "an invalid selector is refused";
    // The alias is a second selector, distinct from the program's data selector; zero would mean
    // failure, and repeated requests must return the same one.
    const int alias = GetDataAlias();
    EXPECT_NE(alias, 0);
    EXPECT_NE(alias, GetDataSelector());
    EXPECT_EQ(GetDataAlias(), alias) << "made once";
}

TEST(DpmiTest, PlatformLocksThroughTheSegmentBase) {
    Machine machine(support::bareConfig());
    machine.boot();
    // At 10000 bytes the region spans at least three pages, so the lock has to cover more than the
    // page it starts in.
    static char region[10000];
    ASSERT_EQ(LockData(region, sizeof region), 0);
    EXPECT_TRUE(machine.dpmi().isLocked(region, sizeof region));
    ASSERT_EQ(UnlockData(region, sizeof region), 0);
    EXPECT_FALSE(machine.dpmi().isLocked(region, sizeof region));
    // The first unlock already brought the pages back to zero, so a second one has nothing to
    // release and reports -1.
    EXPECT_EQ(UnlockData(region, sizeof region), -1);
    machine.dpmi().failNthLock(1);
    EXPECT_EQ(LockCode(region, 1), -1);
}

struct BdaCase {
    const char* name;
    // Bases in the order the UARTs are configured, which may differ from the probe order; `words`
    // holds what the BIOS should then store.
    std::vector<std::uint16_t> bases;
    std::uint16_t words[4];
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name rather than its
// raw bytes.
void PrintTo(const BdaCase& c, std::ostream* os) {
    *os << c.name;
}

class BdaTest : public ::testing::TestWithParam<BdaCase> {};

TEST_P(BdaTest, SerialBasePortsArePackedInProbeOrder) {
    pc::MachineConfig config = support::bareConfig();
    for (std::uint16_t base : GetParam().bases) {
        config.uarts.push_back(pc::UartSpec{base, 4, pc::ChipKind::k16550A, nullptr, false});
    }
    Machine machine(config);
    machine.boot();
    for (int i = 0; i < 4; ++i) {
        // Word i lies at 0040:2i. In the "gaps" case 0x2F8 lands in word 0 although 0x3F8 is
        // absent: ports move up, and the unused words at the end stay 0.
        EXPECT_EQ(ReadLowWord(0x40, 2 * i), GetParam().words[i]) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, BdaTest,
    ::testing::Values(BdaCase{"default", {0x3F8, 0x2F8}, {0x3F8, 0x2F8, 0, 0}},
                      BdaCase{"none", {}, {0, 0, 0, 0}},
                      BdaCase{"gaps", {0x2E8, 0x2F8}, {0x2F8, 0x2E8, 0, 0}},
                      BdaCase{"all", {0x2E8, 0x3E8, 0x2F8, 0x3F8}, {0x3F8, 0x2F8, 0x3E8, 0x2E8}}),
    [](const auto& info) { return info.param.name; });

TEST(BiosTest, TimerRoutineKeepsTheTimeOfDay) {
    Machine machine(support::bareConfig(/*systemTimer=*/true));
    machine.boot();
    machine.clock().advance(10 * pc::kTimerPeriod);
    EXPECT_EQ(machine.bios().tickCount(), 10u);
    EXPECT_EQ(ReadLowDword(0x40, 0x6C), 10u);

    // One tick before midnight: the next tick wraps the count to 0 and sets the midnight byte at
    // 0040:0070.
    machine.bios().setTickCount(pc::kTicksPerDay - 1);
    machine.clock().advance(pc::kTimerPeriod);
    EXPECT_EQ(machine.bios().tickCount(), 0u) << "midnight";
    EXPECT_EQ(ReadLowByte(0x40, 0x70), 1);
}

TEST(BiosTest, TickLostWhileTheFlagStaysOffLongerThanHalfAPeriod) {
    Machine machine(support::bareConfig(/*systemTimer=*/true));
    machine.boot();
    InterruptsOff();
    // The request rises at one period and falls at one and a half, so this advance ends just after
    // it has gone.
    machine.clock().advance(pc::kTimerPeriod + pc::kTimerPeriod / 2 + 1);
    InterruptsOn();
    EXPECT_EQ(machine.bios().tickCount(), 0u)
        << "the square wave fell again before the CPU took the request";
}

TEST(PlatformTest, LowMemoryBeyondTheFirstMegabyteReadsFF) {
    Machine machine(support::bareConfig());
    machine.boot();
    // FFFF:0010 is linear 0xFFFF0 + 0x10 = 0x100000, the first byte past the megabyte.
    EXPECT_EQ(ReadLowByte(0xFFFF, 0x10), 0xFF);
}

TEST(PlatformTest, AbsentPortsReadFF) {
    Machine machine(support::bareConfig());
    machine.boot();
    EXPECT_EQ(PortIn(0x3F8 + 5), 0xFF);
}

TEST(PlatformDeathTest, AssertionReportAndExitStatus) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(SYSTEM_ASSERT("com", 1 + 1 == 3), ::testing::ExitedWithCode(255),
                support::AssertionReport("com", "1 + 1 == 3") + "Abnormal program termination\n$");
}

TEST(HeapFaultTest, FailsTheNthAllocationOnly) {
    pc::heap::failNthAllocation(2);
    // The three calls run back to back, before any expectation, so that no other allocation can
    // take a place in the count.
    void* first = malloc(16);
    void* second = malloc(16);
    void* third = malloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_TRUE(pc::heap::isLive(first));
    // Taken while `first` and `third` are live; the refused `second` never became a block, so the
    // two frees lower the count by exactly 2.
    const long live = pc::heap::liveBlocks();
    free(first);
    free(third);
    EXPECT_EQ(pc::heap::liveBlocks(), live - 2);
}

}  // namespace

namespace {

TEST(PlatformTest, MakingTheAliasKeepsTheInterruptTimeServicesResident) {
    Machine machine(support::bareConfig());
    machine.boot();
    // Routines that must not be paged out while an interrupt is handled; the loops below probe one
    // byte at each entry point.
    const void* const services[] = {
        reinterpret_cast<const void*>(&PortIn),
        reinterpret_cast<const void*>(&PortOut),
        reinterpret_cast<const void*>(&InterruptsOff),
        reinterpret_cast<const void*>(&InterruptsOn),
        reinterpret_cast<const void*>(&RunOnInterruptStack),
        reinterpret_cast<const void*>(&AssertionFailed),
    };
    machine.dpmi().failNthLock(1);
    EXPECT_EQ(GetDataAlias(), 0) << "a refused lock fails the alias";
    for (const void* service : services) {
        EXPECT_FALSE(machine.dpmi().isLocked(service, 1));
    }
    // A failure is not remembered, unlike a success, so this request repeats the locking and must
    // leave every service locked.
    EXPECT_NE(GetDataAlias(), 0) << "tried again at the next request";
    for (const void* service : services) {
        EXPECT_TRUE(machine.dpmi().isLocked(service, 1));
    }
}

}  // namespace

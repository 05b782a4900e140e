// The IRQ vector manager on the modelled PC: vectors, set-up and release, the private stacks,
// the handler's result, nesting up to eight deep, set-up failures and the assertions.
#include "interrupts/irq_g.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "interrupts/platform.h"
#include "interrupts/support/interrupt_test.h"
#include "machine/heapfault/heap.h"

namespace {

using support::AssertionReport;
using support::MachineTest;
using support::VectorOf;

int gRuns[IRQ_LINES];

// A handler per line that counts its calls and passes the interrupt on.
template <int nLine>
int CountAndPassOn() {
    ++gRuns[nLine];
    return 1;
}

template <std::size_t... kLines>
constexpr std::array<IRQHANDLER, sizeof...(kLines)> MakeCounters(std::index_sequence<kLines...>) {
    return {CountAndPassOn<static_cast<int>(kLines)>...};
}
constexpr auto kCountAndPassOn = MakeCounters(std::make_index_sequence<IRQ_LINES>{});

// What a handler that gives 0 must do itself: a specific EOI at the line's controller(s).
void EndOfInterrupt(int nLine) {
    if (nLine < 8) {
        PortOut(0x20, 0x60 + nLine);
    } else {
        PortOut(0xA0, 0x60 + nLine - 8);
        PortOut(0x20, 0x62);
    }
}

std::array<uintptr_t, IRQ_STACKS> Stacks() {
    std::array<uintptr_t, IRQ_STACKS> stacks;
    std::copy(IRQStacks, IRQStacks + IRQ_STACKS, stacks.begin());
    return stacks;
}

// True when the address lies in the usable part of the stack whose initial pointer is nTop.
bool OnStack(uintptr_t nAddress, uintptr_t nTop) {
    return nTop != 0 && nAddress >= nTop - IRQ_STACK_TOP && nAddress < nTop;
}

class IrqTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::fill(gRuns, gRuns + IRQ_LINES, 0);
        nLiveBefore_ = pc::heap::liveBlocks();
    }

    // The line is free: no handler, nothing saved, the vector as the PC had it.
    void ExpectFree(int nLine, pc::FarAddress previous) {
        EXPECT_EQ(IRQHandlers[nLine], nullptr);
        EXPECT_EQ(OldIRQVectors[nLine].selector, 0);
        EXPECT_EQ(OldIRQVectors[nLine].offset, 0u);
        EXPECT_EQ(Vector(nLine).selector, previous.selector);
        EXPECT_EQ(Vector(nLine).offset, previous.offset);
    }

    // Not set up: no stacks, no blocks of ours on the heap.
    void ExpectReleased() {
        EXPECT_EQ(bInitIRQ, 0);
        EXPECT_EQ(pc::heap::liveBlocks(), nLiveBefore_);
        for (int i = 0; i < IRQ_STACKS; ++i) {
            EXPECT_EQ(IRQStacks[i], 0u) << "stack " << i;
        }
    }

    long nLiveBefore_ = 0;
};

TEST_F(IrqTest, EachLineHooksItsVectorAndGivesItBack) {
    const struct {
        int nLine;
        int nVector;
    } kCases[] = {{0, 0x08}, {7, 0x0F}, {8, 0x70}, {15, 0x77}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "line " << c.nLine);
        const pc::FarAddress bios = machine_.dpmi().vector(c.nVector);
        ASSERT_EQ(IRQInstallHandler(c.nLine, kCountAndPassOn[c.nLine]), 1);

        const pc::FarAddress hooked = machine_.dpmi().vector(c.nVector);
        EXPECT_EQ(hooked.selector, pc::DpmiHost::kCodeSelector);
        EXPECT_EQ(hooked.offset, reinterpret_cast<uintptr_t>(IRQWrappers[c.nLine]));
        EXPECT_EQ(OldIRQVectors[c.nLine].selector, bios.selector);
        EXPECT_EQ(OldIRQVectors[c.nLine].offset, bios.offset);

        Pulse(c.nLine);
        EXPECT_EQ(gRuns[c.nLine], 1);
        EXPECT_EQ(MasterIsr(), 0) << "the previous owner, the BIOS, ended the interrupt";
        EXPECT_EQ(SlaveIsr(), 0);

        IRQRemoveHandler(c.nLine);
        ExpectFree(c.nLine, bios);
        Pulse(c.nLine);
        EXPECT_EQ(gRuns[c.nLine], 1) << "the BIOS alone serves the line again";
    }
}

TEST_F(IrqTest, InstallingAfterTheLastRemovalSetsTheManagerUpAnew) {
    ASSERT_EQ(IRQInstallHandler(3, kCountAndPassOn[3]), 1);
    EXPECT_EQ(bInitIRQ, 1);
    EXPECT_EQ(pc::heap::liveBlocks(), nLiveBefore_ + IRQ_STACKS);

    IRQRemoveHandler(3);
    ExpectReleased();

    ASSERT_EQ(IRQInstallHandler(3, kCountAndPassOn[3]), 1);
    EXPECT_EQ(bInitIRQ, 1);
    EXPECT_EQ(pc::heap::liveBlocks(), nLiveBefore_ + IRQ_STACKS);
    Pulse(3);
    EXPECT_EQ(gRuns[3], 1);
}

TEST_F(IrqTest, StacksStayUntilTheLastHandlerGoes) {
    ASSERT_EQ(IRQInstallHandler(3, kCountAndPassOn[3]), 1);
    ASSERT_EQ(IRQInstallHandler(11, kCountAndPassOn[11]), 1);
    const auto stacks = Stacks();
    for (int i = 0; i < IRQ_STACKS; ++i) {
        const void* pBlock = reinterpret_cast<const void*>(stacks[i] - IRQ_STACK_TOP);
        EXPECT_EQ(pc::heap::blockSize(pBlock), static_cast<std::size_t>(IRQ_STACK_SIZE))
            << "stack " << i << ": the entry lies 4080 bytes into a 4096-byte heap block";
    }

    IRQRemoveHandler(11);
    EXPECT_EQ(bInitIRQ, 1);
    EXPECT_EQ(Stacks(), stacks);
    EXPECT_EQ(pc::heap::liveBlocks(), nLiveBefore_ + IRQ_STACKS);
    Pulse(3);
    EXPECT_EQ(gRuns[3], 1);

    IRQRemoveHandler(3);
    ExpectReleased();
    for (uintptr_t nTop : stacks) {
        EXPECT_FALSE(pc::heap::isLive(reinterpret_cast<const void*>(nTop - IRQ_STACK_TOP)));
    }
}

TEST_F(IrqTest, SetUpLocksEverythingTheWrappersTouch) {
    ASSERT_EQ(IRQInstallHandler(5, kCountAndPassOn[5]), 1);
    const pc::DpmiHost& dpmi = machine_.dpmi();
    EXPECT_TRUE(dpmi.isLocked(IRQWrappers, sizeof IRQWrappers));
    EXPECT_TRUE(dpmi.isLocked(IRQHandlers, sizeof IRQHandlers));
    EXPECT_TRUE(dpmi.isLocked(OldIRQVectors, sizeof OldIRQVectors));
    EXPECT_TRUE(dpmi.isLocked(IRQStacks, sizeof IRQStacks));
    EXPECT_TRUE(dpmi.isLocked(&nIRQDeferred, sizeof nIRQDeferred));
    EXPECT_TRUE(dpmi.isLocked(&nIRQDataAlias, sizeof nIRQDataAlias));
    EXPECT_NE(nIRQDataAlias, 0);
    EXPECT_EQ(nIRQDataAlias, GetDataAlias());

    const auto nStart = reinterpret_cast<uintptr_t>(IRQWrapperCodeStart());
    const unsigned long nSize = IRQWrapperCodeSize();
    ASSERT_GT(nSize, 0u);
    EXPECT_TRUE(dpmi.isLocked(IRQWrapperCodeStart(), nSize));
    for (int nLine = 0; nLine < IRQ_LINES; ++nLine) {
        const auto nEntry = reinterpret_cast<uintptr_t>(IRQWrappers[nLine]);
        EXPECT_TRUE(nEntry >= nStart && nEntry < nStart + nSize)
            << "wrapper " << nLine << " lies outside the locked stretch of code";
    }
    for (int i = 0; i < IRQ_STACKS; ++i) {
        EXPECT_TRUE(
            dpmi.isLocked(reinterpret_cast<const void*>(IRQStacks[i] - IRQ_STACK_TOP), 4096))
            << "stack " << i;
    }
}

// What the handler sees of its stack and its state.
struct Probe {
    uintptr_t nFrame;
    int nFlag;
    std::array<uintptr_t, IRQ_STACKS> stacks;
    uintptr_t nTopSegment;  // the word at the top of the stack: the interrupted stack segment
    uintptr_t nTopEntry;    // the third word: the address of the stack's table entry
};
Probe gProbe;
uintptr_t gExpectedTop;  // initial pointer of the stack the handler should get

int ProbeHandler() {
    gProbe.nFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    gProbe.nFlag = pc::Machine::current()->cpu().interruptFlag();
    gProbe.stacks = Stacks();
    const auto* pTop = reinterpret_cast<const uintptr_t*>(gExpectedTop);
    gProbe.nTopSegment = pTop[-1];
    gProbe.nTopEntry = pTop[-3];
    return 1;
}

TEST_F(IrqTest, HandlerRunsOnTheLastFreeStackWithTheFlagOff) {
    ASSERT_EQ(IRQInstallHandler(5, ProbeHandler), 1);
    const auto stacks = Stacks();
    gExpectedTop = stacks[IRQ_STACKS - 1];  // the search runs from stack 7 down
    for (int nRun = 0; nRun < 2; ++nRun) {
        SCOPED_TRACE(::testing::Message() << "interrupt " << nRun + 1);
        gProbe = Probe{};
        Pulse(5);
        EXPECT_TRUE(OnStack(gProbe.nFrame, gExpectedTop))
            << "handler frame " << std::hex << gProbe.nFrame << ", stack top " << gExpectedTop;
        EXPECT_EQ(gProbe.nFlag, 0);
        auto busy = stacks;
        busy[IRQ_STACKS - 1] = 0;
        EXPECT_EQ(gProbe.stacks, busy) << "the claimed entry is 0 while the handler runs";
        EXPECT_EQ(gProbe.nTopSegment, static_cast<uintptr_t>(nIRQDataAlias));
        EXPECT_EQ(gProbe.nTopEntry, reinterpret_cast<uintptr_t>(&IRQStacks[IRQ_STACKS - 1]));
        EXPECT_EQ(Stacks(), stacks) << "the entry holds the initial pointer again";
    }
}

// The handler's result decides who ends the interrupt. IRQ 0 comes from the system timer.
enum class Line0 { kPassOn, kEndItself, kForgetEoi };
Line0 gLine0Mode;
int gLine0Runs;

int Line0Handler() {
    ++gLine0Runs;
    switch (gLine0Mode) {
        case Line0::kPassOn:
            return 1;
        case Line0::kEndItself:
            PortOut(0x20, 0x20);
            return 0;
        case Line0::kForgetEoi:
            return 0;
    }
    return 1;
}

class IrqLine0Test : public MachineTest {
  protected:
    IrqLine0Test() : MachineTest(true) {}
};

TEST_F(IrqLine0Test, HandlerResultDecidesWhoEndsTheInterrupt) {
    const struct {
        const char* pName;
        Line0 mode;
        int nRuns;                 // handler calls in five ticks
        std::uint32_t nTimeOfDay;  // BIOS ticks in those five
        bool bStuck;               // IRQ 0 left in service at the master
    } kCases[] = {
        {"gives 1: the BIOS keeps the time of day and ends each tick", Line0::kPassOn, 5, 5, false},
        {"gives 0 after its own EOI: every tick, no BIOS", Line0::kEndItself, 5, 0, false},
        // Last: it leaves the controller blocked.
        {"gives 0 without EOI: IRQ 0 stays in service, no further tick arrives", Line0::kForgetEoi,
         1, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pName);
        gLine0Mode = c.mode;
        gLine0Runs = 0;
        const std::uint32_t nBiosBefore = machine_.bios().tickCount();
        const std::uint64_t nEdgesBefore = machine_.systemTimer().ticks();
        ASSERT_EQ(IRQInstallHandler(0, Line0Handler), 1);
        machine_.clock().advance(5 * pc::kTimerPeriod);
        EXPECT_EQ(machine_.systemTimer().ticks() - nEdgesBefore, 5u);
        EXPECT_EQ(gLine0Runs, c.nRuns);
        EXPECT_EQ(machine_.bios().tickCount() - nBiosBefore, c.nTimeOfDay);
        EXPECT_EQ((MasterIsr() & 0x01) != 0, c.bStuck);
        IRQRemoveHandler(0);
    }
    // With IRQ 0 in service, every line of lower priority is held back as well.
    ASSERT_EQ(IRQInstallHandler(3, kCountAndPassOn[3]), 1);
    Pulse(3);
    EXPECT_EQ(gRuns[3], 0);
}

// Raises line 3 the moment its vector changes: the host's return from the vector service is
// where a pending interrupt is taken. A handler not yet in place when the vector points at
// the wrapper would be called as null.
void RaiseLine3WhenItsVectorChanges(void* pMachine, int nVector) {
    if (nVector == VectorOf(3)) {
        static_cast<pc::Machine*>(pMachine)->setIrqLine(3, true);
    }
}

TEST_F(IrqTest, AnInterruptTheMomentTheVectorIsPointedFindsItsHandler) {
    machine_.dpmi().onVectorSet(RaiseLine3WhenItsVectorChanges, &machine_);
    ASSERT_EQ(IRQInstallHandler(3, kCountAndPassOn[3]), 1);
    machine_.dpmi().onVectorSet(nullptr, nullptr);
    EXPECT_EQ(gRuns[3], 1) << "taken as the vector changed, by the handler";
    EXPECT_EQ(MasterIsr(), 0) << "and passed on to the BIOS, which ended it";
    machine_.setIrqLine(3, false);
    IRQRemoveHandler(3);
}

// A handler that removes its own line and passes the interrupt on: the previous owner (the
// BIOS, which sends the EOI) must still run, or line 5 stays in service and blocks 6 and 7.
int RemoveLine5AndPassOn() {
    ++gRuns[5];
    IRQRemoveHandler(5);
    return 1;
}

TEST_F(IrqTest, AHandlerThatRemovesItsOwnLineStillPassesTheInterruptOn) {
    const pc::FarAddress bios = Vector(5);
    ASSERT_EQ(IRQInstallHandler(5, RemoveLine5AndPassOn), 1);
    ASSERT_EQ(IRQInstallHandler(6, kCountAndPassOn[6]), 1);
    ASSERT_EQ(IRQInstallHandler(7, kCountAndPassOn[7]), 1);

    Pulse(5);
    EXPECT_EQ(gRuns[5], 1);
    ExpectFree(5, bios);
    EXPECT_EQ(MasterIsr(), 0) << "the previous owner ended line 5's interrupt";
    Pulse(6);
    Pulse(7);
    EXPECT_EQ(gRuns[6], 1);
    EXPECT_EQ(gRuns[7], 1);
    IRQRemoveHandler(6);
    IRQRemoveHandler(7);
}

// Eight handlers on eight lines, each ending its interrupt, raising the next line and letting
// it nest; the eighth raises a ninth line while all eight stacks are busy. The ninth line's
// device holds it high until its handler serves it, as a UART does: the edge-triggered 8259A
// sees no second edge, so the interrupt taken is the only one the line gives.
constexpr int kNested[IRQ_STACKS] = {3, 4, 5, 6, 9, 10, 11, 12};
constexpr int kNinth = 14;

struct Level {
    uintptr_t nFrame;
    bool bIntact;
};
Level gLevels[IRQ_STACKS];
int gTrace[2 * IRQ_STACKS + 2];
int gTraceLength;
int gNinthRuns;
int gNinthPreviousRuns;
uintptr_t gNinthFrame;

template <int k>
int NestedHandler() {
    constexpr int nLine = kNested[k];
    constexpr int nNext = k + 1 < IRQ_STACKS ? kNested[k + 1] : kNinth;
    EndOfInterrupt(nLine);
    volatile unsigned char aPattern[512];
    for (unsigned i = 0; i < sizeof aPattern; ++i) {
        aPattern[i] = static_cast<unsigned char>(i * 7 + k);
    }
    gLevels[k].nFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    gTrace[gTraceLength++] = nLine;

    pc::Machine::current()->setIrqLine(nNext, true);
    InterruptsOn();  // the next line nests here
    InterruptsOff();
    if (nNext != kNinth) {
        pc::Machine::current()->setIrqLine(nNext, false);
    }

    bool bIntact = true;
    for (unsigned i = 0; i < sizeof aPattern; ++i) {
        bIntact = bIntact && aPattern[i] == static_cast<unsigned char>(i * 7 + k);
    }
    gLevels[k].bIntact = bIntact;
    gTrace[gTraceLength++] = -nLine;
    return 0;
}

template <std::size_t... k>
constexpr std::array<IRQHANDLER, sizeof...(k)> MakeNested(std::index_sequence<k...>) {
    return {NestedHandler<static_cast<int>(k)>...};
}
constexpr auto kNestedHandlers = MakeNested(std::make_index_sequence<IRQ_STACKS>{});

// Serves the device (its line drops) and ends the interrupt with non-specific EOIs, slave then
// master, as the serial library's stubs do: they end the highest interrupt in service, which
// must be this one.
int NinthHandler() {
    ++gNinthRuns;
    gNinthFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    gTrace[gTraceLength++] = kNinth;
    pc::Machine::current()->setIrqLine(kNinth, false);
    PortOut(0xA0, 0x20);
    PortOut(0x20, 0x20);
    return 0;
}

// The ninth line's previous owner: must never run, since its handler gives 0 and a refused
// interrupt is not passed on.
void NinthPreviousOwner() {
    ++gNinthPreviousRuns;
    EndOfInterrupt(kNinth);
}

TEST_F(IrqTest, NinthNestedInterruptIsServedOnceAStackIsFree) {
    DPMISetVector(VectorOf(kNinth), GetCodeSelector(),
                  reinterpret_cast<uintptr_t>(NinthPreviousOwner));
    for (int k = 0; k < IRQ_STACKS; ++k) {
        ASSERT_EQ(IRQInstallHandler(kNested[k], kNestedHandlers[k]), 1);
    }
    ASSERT_EQ(IRQInstallHandler(kNinth, NinthHandler), 1);
    const auto stacks = Stacks();
    const std::uint64_t nTakenBefore = machine_.cpu().interruptsTaken();

    Pulse(kNested[0]);

    // The ninth runs as soon as the eighth handler has given its stack back, on that stack,
    // before the seven handlers under it go on.
    const int kExpectedTrace[] = {3, 4, 5, 6, 9, 10, 11, 12, -12, 14, -11, -10, -9, -6, -5, -4, -3};
    ASSERT_EQ(gTraceLength, 17);
    EXPECT_TRUE(std::equal(gTrace, gTrace + gTraceLength, kExpectedTrace));
    EXPECT_EQ(machine_.cpu().interruptsTaken() - nTakenBefore, 9u)
        << "the ninth line gave one interrupt";
    EXPECT_EQ(gNinthRuns, 1);
    EXPECT_EQ(gNinthPreviousRuns, 0);
    EXPECT_TRUE(OnStack(gNinthFrame, stacks[0]));
    for (int k = 0; k < IRQ_STACKS; ++k) {
        SCOPED_TRACE(::testing::Message() << "level " << k << ", line " << kNested[k]);
        EXPECT_TRUE(OnStack(gLevels[k].nFrame, stacks[IRQ_STACKS - 1 - k]));
        EXPECT_TRUE(gLevels[k].bIntact);
    }
    EXPECT_EQ(Stacks(), stacks);
    EXPECT_EQ(nIRQDeferred, 0u);
    EXPECT_EQ(MasterIsr(), 0) << "each interrupt was ended by its own handler";
    EXPECT_EQ(SlaveIsr(), 0);

    Pulse(kNinth);
    EXPECT_EQ(gNinthRuns, 2) << "the line is served again at its next edge";
    EXPECT_EQ(gNinthPreviousRuns, 0);
}

// A countdown over every failure point of the set-up: fault n = 1, 2, ... until a set-up
// passes without reaching the fault. Each failure must leave the line free and the heap as it
// was.
TEST_F(IrqTest, EveryFailedSetUpGivesZeroAndUndoesItself) {
    const struct {
        const char* pName;
        int nPoints;  // allocations or lock calls of one set-up
        void (*Arm)(pc::Machine&, int);
        long (*Calls)(pc::Machine&);
    } kFaults[] = {
        {"heap", IRQ_STACKS, [](pc::Machine&, int n) { pc::heap::failNthAllocation(n); },
         [](pc::Machine&) { return pc::heap::allocationCalls(); }},
        // Tables, code, stack table, alias word and deferred lines, then the eight stacks.
        {"lock", 7 + IRQ_STACKS, [](pc::Machine& m, int n) { m.dpmi().failNthLock(n); },
         [](pc::Machine& m) { return static_cast<long>(m.dpmi().lockCalls()); }},
    };
    const pc::FarAddress bios = Vector(3);
    for (const auto& fault : kFaults) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << fault.pName << " fault at call " << n);
            fault.Arm(machine_, n);
            const long nCallsBefore = fault.Calls(machine_);
            const int nResult = IRQInstallHandler(3, kCountAndPassOn[3]);
            const long nCalls = fault.Calls(machine_) - nCallsBefore;
            fault.Arm(machine_, 0);
            if (nCalls < n) {
                EXPECT_EQ(nResult, 1) << "no fault was reached";
                EXPECT_EQ(n, fault.nPoints + 1);
                IRQRemoveHandler(3);
                break;
            }
            EXPECT_EQ(nResult, 0);
            ExpectFree(3, bios);
            ExpectReleased();
            Pulse(3);
            EXPECT_EQ(gRuns[3], 0);
            ASSERT_LE(n, fault.nPoints);
        }
    }
}

// A last handler that removes itself while its wrapper is still on a stack.
int RemoveOwnLine() {
    IRQRemoveHandler(3);
    return 0;
}

TEST_F(IrqTest, BrokenPreconditionsEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* pExpression;
        void (*Run)();
    } kCases[] = {
        {"nIRQ >= 0 && nIRQ < 16", [] { IRQInstallHandler(-1, kCountAndPassOn[0]); }},
        {"nIRQ >= 0 && nIRQ < 16", [] { IRQInstallHandler(16, nullptr); }},
        {"OldIRQVectors[nIRQ].selector == 0",
         [] {
             IRQInstallHandler(3, kCountAndPassOn[3]);
             IRQInstallHandler(3, nullptr);
         }},
        {"IRQHandler != 0", [] { IRQInstallHandler(3, nullptr); }},
        // A handler entry without a saved vector: only a damaged table gets there.
        {"IRQHandlers[nIRQ] == 0",
         [] {
             IRQHandlers[3] = kCountAndPassOn[3];
             IRQInstallHandler(3, kCountAndPassOn[3]);
         }},
        {"bInitIRQ", [] { IRQRemoveHandler(16); }},
        {"nIRQ < 16 && nIRQ >= 0",
         [] {
             IRQInstallHandler(3, kCountAndPassOn[3]);
             IRQRemoveHandler(16);
         }},
        {"nIRQ < 16 && nIRQ >= 0",
         [] {
             IRQInstallHandler(3, kCountAndPassOn[3]);
             IRQRemoveHandler(-1);
         }},
        {"IRQHandlers[nIRQ] != 0",
         [] {
             IRQInstallHandler(3, kCountAndPassOn[3]);
             IRQRemoveHandler(4);
         }},
        {"IRQStacks[i] != 0",
         [] {
             IRQInstallHandler(3, RemoveOwnLine);
             pc::Machine::current()->setIrqLine(3, true);
         }},
    };
    for (const auto& c : kCases) {
        EXPECT_EXIT(c.Run(), ::testing::ExitedWithCode(255),
                    AssertionReport("irq_g", c.pExpression));
    }
}

}  // namespace

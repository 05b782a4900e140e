// How deep the program's 4 KB interrupt stacks are used. Every block of IRQ_STACK_SIZE that
// the heap hands out is painted (an interrupt stack is one; painting a fresh block of
// anything else is harmless), and when a stack is given back, or when a test ends, the
// deepest byte that lost its paint shows the stack's deepest use. This binary runs the
// interrupt-heavy cases of the other suites (eight handlers nested, the serial soak) with the
// paint, and adds an assertion and a stop signal at interrupt level. In the default build a
// case fails when less than kMinFree bytes of a stack stayed free; every case prints its
// figure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "interrupts/irq_g.h"
#include "interrupts/platform.h"
#include "interrupts/timer.h"
#include "logger/sensor_port.h"
#include "machine/core/machine.h"
#include "machine/heapfault/heap.h"
#include "machine/lines/scripted_peer.h"
#include "serial/com.h"
#include "support/assertion_report.h"
#include "support/sanitized.h"

namespace {

constexpr unsigned char kPaint = 0xA5;
constexpr long kMinFree = 1024;  // bytes that must stay free on every stack

std::atomic<long> gDeepest{0};       // deepest use seen since the case began, in bytes
std::atomic<bool> gMeasured{false};  // a stack was measured at all

// Bytes of the stack whose initial pointer is nTop that have lost their paint (a handler's
// frames wrote them), counted from the top down.
long UsedBelow(uintptr_t nTop) {
    const unsigned char* pBase = reinterpret_cast<const unsigned char*>(nTop - IRQ_STACK_TOP);
    long nUntouched = 0;
    while (nUntouched < IRQ_STACK_TOP && pBase[nUntouched] == kPaint) {
        ++nUntouched;
    }
    return IRQ_STACK_TOP - nUntouched;
}

void Note(long nUsed) {
    gMeasured.store(true);
    long nSeen = gDeepest.load();
    while (nUsed > nSeen && !gDeepest.compare_exchange_weak(nSeen, nUsed)) {
    }
}

void PaintStackSizedBlock(void* pBlock, std::size_t nSize) {
    if (nSize == IRQ_STACK_SIZE) {
        std::memset(pBlock, kPaint, nSize);
    }
}

// A stack is given back (IRQShutdown frees it while its table entry still points at it).
void MeasureStackBeingFreed(void* pBlock, std::size_t nSize) {
    if (nSize != IRQ_STACK_SIZE) {
        return;
    }
    for (uintptr_t nTop : IRQStacks) {
        if (nTop == reinterpret_cast<uintptr_t>(pBlock) + IRQ_STACK_TOP) {
            Note(UsedBelow(nTop));
        }
    }
}

// The stacks still set up (every one free again between interrupts).
void MeasureLiveStacks() {
    for (uintptr_t nTop : IRQStacks) {
        if (nTop != 0) {
            Note(UsedBelow(nTop));
        }
    }
}

// The figure of the case and whether it passes, as one line (also usable in a dying child).
std::string Verdict() {
    const long nUsed = gDeepest.load();
    const long nFree = IRQ_STACK_TOP - nUsed;
    const bool bOk = kSanitized || nFree >= kMinFree;
    char aText[160];
    std::snprintf(aText, sizeof aText,
                  "deepest interrupt stack use %ld of %d bytes, %ld free: stack check %s\n", nUsed,
                  IRQ_STACK_TOP, nFree, bOk ? "passed" : "FAILED");
    return aText;
}

// Every case of this binary runs in its own process: the figure is taken when it ends.
class StackWatch : public ::testing::Environment {
  public:
    void SetUp() override { pc::heap::setBlockHooks(PaintStackSizedBlock, MeasureStackBeingFreed); }
    void TearDown() override {
        MeasureLiveStacks();
        if (!gMeasured.load()) {
            return;  // the case ran its interrupts in a child of its own
        }
        const std::string verdict = Verdict();
        std::fputs(verdict.c_str(), stdout);
        EXPECT_EQ(verdict.find("FAILED"), std::string::npos) << verdict;
    }
};

const ::testing::Environment* const gStackWatch =
    ::testing::AddGlobalTestEnvironment(new StackWatch);

// ---- An assertion at interrupt level

struct sigaction gPlatformAbort;

// Runs before the platform's abort action: measures the stack the failing handler ran on (its
// table entry is 0 while it is busy, so all eight are measured from the tops noted at set-up).
uintptr_t gTops[IRQ_STACKS];

void MeasureThenAbort(int nSignal) {
    for (uintptr_t nTop : gTops) {
        Note(UsedBelow(nTop));
    }
    const std::string verdict = Verdict();
    if (write(STDERR_FILENO, verdict.data(), verdict.size()) < 0) {
        _exit(3);
    }
    gPlatformAbort.sa_handler(nSignal);
}

pc::MachineConfig ManualPcWithoutUarts() {
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kManual;
    config.systemTimer = false;
    return config;
}

int FailAnAssertion() {
    IRQRemoveHandler(9);  // not hooked: "IRQHandlers[nIRQ] != 0"
    return 0;
}

TEST(StackUse, AnAssertionInsideAnIrqHandlerStaysInsideItsStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pc::Machine machine(ManualPcWithoutUarts());
            machine.boot();
            PortOut(0x21, 0x00);
            if (IRQInstallHandler(3, FailAnAssertion) != 1) {
                _exit(2);
            }
            std::copy(IRQStacks, IRQStacks + IRQ_STACKS, gTops);
            struct sigaction action = {};
            action.sa_handler = MeasureThenAbort;
            action.sa_flags = SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            sigaction(SIGABRT, &action, &gPlatformAbort);
            machine.setIrqLine(3, true);
            _exit(4);  // the assertion did not end the program
        },
        ::testing::ExitedWithCode(255),
        support::AssertionReport("irq_g", "IRQHandlers[nIRQ] != 0") +
            "deepest interrupt stack use [0-9]+ of 4080 bytes, [0-9]+ free: stack check passed\n"
            "Abnormal program termination\n$");
}

// ---- A stop signal at interrupt level

std::shared_ptr<pc::ScriptedPeer> gPeer;

// A timer callback, at interrupt level on a private stack: the operator's Ctrl-C comes now.
void StopFromInterruptLevel(int) {
    raise(SIGTERM);
}

// The last exit hook: the release ran (DTR dropped, the library closed, the stacks given back).
void ReportRelease() {
    std::fprintf(stderr, "released: DTR %s, library %s, IRQ manager %s\n",
                 gPeer->dtr() ? "on" : "off", bCOMInit ? "open" : "closed",
                 bInitIRQ ? "set up" : "not set up");
    std::fputs(Verdict().c_str(), stderr);
}

TEST(StackUse, AStopSignalTakenInsideAnIrqHandlerLandsOnTheAlternateStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gPeer = pc::ScriptedPeer::make();
            pc::MachineConfig config;
            config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, gPeer});
            auto* pMachine = new pc::Machine(config);  // on until the process ends
            pMachine->boot();
            atexit(ReportRelease);
            OpenSensorPort("1");
            atexit(ReleaseSensorPort);  // as main registers it
            InstallStopSignals();
            TIMERSet(0, 0, StopFromInterruptLevel);
            pMachine->clock().advance(2 * pc::kTimerPeriod);
            if (nStopSignal != SIGTERM) {
                _exit(5);
            }
            char aLine[SENSOR_LINE_SIZE];
            ReadLine(aLine, SENSOR_LINE_SIZE);  // notices the stop and leaves through exit
            _exit(6);
        },
        // Without the machine's start-up code the held signal stays held: the status names it.
        ::testing::ExitedWithCode(128 + SIGTERM),
        "released: DTR off, library closed, IRQ manager not set up\n"
        "deepest interrupt stack use [0-9]+ of 4080 bytes, [0-9]+ free: stack check passed\n$");
}

}  // namespace

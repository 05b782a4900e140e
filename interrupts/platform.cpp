// Platform services over the modelled PC. This file alone of the system reaches the machine.
#include "interrupts/platform.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "machine/core/event_line.h"
#include "machine/core/realtime_signals.h"
#include "machine/pc/machine.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ASAN 1
#endif
#endif
#if defined(PLATFORM_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

/* The services that run at interrupt time (port access, the interrupt flag, the interrupt
 * stack switch, the assertion report) live in one section that the platform keeps resident:
 * it is locked when the data alias is made, which the IRQ vector manager asks for before any
 * vector points at one of its wrappers. */
#define PLATFORM_RESIDENT __attribute__((section("platform_resident"), noinline, used))

extern "C" char __start_platform_resident[];
extern "C" char __stop_platform_resident[];

namespace {

inline __attribute__((always_inline)) pc::Machine& machine() {
    return *pc::Machine::current();
}

/* Writes text on standard error with write(2) alone: usable inside an interrupt handler on a
 * small stack and inside a signal handler. */
PLATFORM_RESIDENT void WriteError(const char* pText) {
    size_t nLength = strlen(pText);
    while (nLength > 0) {
        ssize_t nWritten = write(STDERR_FILENO, pText, nLength);
        if (nWritten <= 0) {
            return;
        }
        pText += nWritten;
        nLength -= static_cast<size_t>(nWritten);
    }
}

/* The abort action of this platform's run-time: report the signal, restore what the machine
 * holds of the host, end with status 255. */
void AbortAction(int) {
    WriteError("Abnormal program termination\n");
    pc::Machine::powerFail();
    _exit(255);
}

__attribute__((constructor)) void InstallAbortAction() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = AbortAction;
    /* On the CPU thread's alternate stack: an assertion inside an IRQ handler raises the abort
     * signal on a 4 KB interrupt stack, which has no room for the kernel's signal frame. Every
     * other signal waits meanwhile, so none lands on the alternate stack over this one. */
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGABRT, &action, nullptr);
}

int LockRegion(int nSelector, const void* pAddress, unsigned long nSize, bool bLock) {
    pc::DpmiHost& dpmi = machine().dpmi();
    uint32_t nBase = 0;
    if (!dpmi.getSegmentBase(static_cast<uint16_t>(nSelector), &nBase)) {
        return -1;
    }
    uintptr_t nLinear = nBase + reinterpret_cast<uintptr_t>(pAddress);
    bool bOk = bLock ? dpmi.lockRegion(nLinear, nSize) : dpmi.unlockRegion(nLinear, nSize);
    return bOk ? 0 : -1;
}

}  // namespace

PLATFORM_RESIDENT int PortIn(int nPort) {
    return machine().in(static_cast<uint16_t>(nPort));
}

PLATFORM_RESIDENT void PortOut(int nPort, int nValue) {
    machine().out(static_cast<uint16_t>(nPort), static_cast<uint8_t>(nValue));
}

PLATFORM_RESIDENT int InterruptsOff(void) {
    return machine().cpu().interruptsOff();
}

PLATFORM_RESIDENT int InterruptsOn(void) {
    return machine().cpu().interruptsOn();
}

void ReadLowMemory(unsigned long nAddress, int nCount, void* pBuffer) {
    const uint8_t* pLow = machine().bios().lowMemory();
    for (int i = 0; i < nCount; ++i) {
        unsigned long nAt = nAddress + static_cast<unsigned long>(i);
        /* Past the first megabyte nothing answers. */
        static_cast<uint8_t*>(pBuffer)[i] = nAt < pc::kLowMemorySize ? pLow[nAt] : 0xFF;
    }
}

int ReadLowByte(int nSegment, int nOffset) {
    uint8_t nValue;
    ReadLowMemory(static_cast<unsigned long>(nSegment) * 16 + static_cast<unsigned long>(nOffset),
                  1, &nValue);
    return nValue;
}

int ReadLowWord(int nSegment, int nOffset) {
    uint8_t aBytes[2];
    ReadLowMemory(static_cast<unsigned long>(nSegment) * 16 + static_cast<unsigned long>(nOffset),
                  2, aBytes);
    return aBytes[0] | (aBytes[1] << 8);
}

unsigned long ReadLowDword(int nSegment, int nOffset) {
    uint8_t aBytes[4];
    ReadLowMemory(static_cast<unsigned long>(nSegment) * 16 + static_cast<unsigned long>(nOffset),
                  4, aBytes);
    return static_cast<unsigned long>(aBytes[0]) | (static_cast<unsigned long>(aBytes[1]) << 8) |
           (static_cast<unsigned long>(aBytes[2]) << 16) |
           (static_cast<unsigned long>(aBytes[3]) << 24);
}

int GetCodeSelector(void) {
    return pc::DpmiHost::kCodeSelector;
}

int GetDataSelector(void) {
    return pc::DpmiHost::kDataSelector;
}

int LockData(const void* pAddress, unsigned long nSize) {
    return LockRegion(GetDataSelector(), pAddress, nSize, true);
}

int LockCode(const void* pAddress, unsigned long nSize) {
    return LockRegion(GetCodeSelector(), pAddress, nSize, true);
}

int UnlockData(const void* pAddress, unsigned long nSize) {
    return LockRegion(GetDataSelector(), pAddress, nSize, false);
}

int UnlockCode(const void* pAddress, unsigned long nSize) {
    return LockRegion(GetCodeSelector(), pAddress, nSize, false);
}

int LockRegions(const struct LOCKREGION* pRegions, int nRegions) {
    for (int i = 0; i < nRegions; ++i) {
        const struct LOCKREGION* pRegion = &pRegions[i];
        int nResult = pRegion->bCode ? LockCode(pRegion->pAddress, pRegion->nSize)
                                     : LockData(pRegion->pAddress, pRegion->nSize);
        if (nResult != 0) {
            return -1;
        }
    }
    return 0;
}

int DPMIGetVector(int nVector, int* pSelector, uintptr_t* pOffset) {
    pc::FarAddress address;
    if (!machine().dpmi().getVector(nVector, &address)) {
        return -1;
    }
    *pSelector = address.selector;
    *pOffset = address.offset;
    return 0;
}

int DPMISetVector(int nVector, int nSelector, uintptr_t nOffset) {
    pc::FarAddress address{static_cast<uint16_t>(nSelector), nOffset};
    return machine().dpmi().setVector(nVector, address) ? 0 : -1;
}

namespace {

/* The alias is made once per machine, at the first request, which comes from the IRQ vector
 * manager's set-up, before any wrapper can run. */
pc::Machine* pAliasMachine = nullptr;
uint16_t nDataAlias = 0;

}  // namespace

int GetDataAlias(void) {
    if (pAliasMachine != pc::Machine::current()) {
        uint16_t nAlias = 0;
        if (!machine().dpmi().createAlias(pc::DpmiHost::kDataSelector, &nAlias)) {
            return 0;
        }
        if (LockCode(__start_platform_resident,
                     (unsigned long)(__stop_platform_resident - __start_platform_resident)) != 0) {
            return 0;
        }
        nDataAlias = nAlias;
        pAliasMachine = pc::Machine::current();
    }
    return nDataAlias;
}

extern "C" int platform_irq_stack_call(uintptr_t nStackPointer, uintptr_t* pEntry,
                                       uintptr_t nStackSegment, int (*Trampoline)(void*),
                                       void* pContext);

namespace {

struct StackCall {
    int (*Handler)(void);
    void* pFakeStack;
    const void* pOldBottom;
    size_t nOldSize;
};

PLATFORM_RESIDENT int StackTrampoline(void* pContext) {
    StackCall* pCall = static_cast<StackCall*>(pContext);
#if defined(PLATFORM_ASAN)
    __sanitizer_finish_switch_fiber(pCall->pFakeStack, &pCall->pOldBottom, &pCall->nOldSize);
#endif
    int nResult = pCall->Handler();
#if defined(PLATFORM_ASAN)
    __sanitizer_start_switch_fiber(&pCall->pFakeStack, pCall->pOldBottom, pCall->nOldSize);
#endif
    return nResult;
}

}  // namespace

PLATFORM_RESIDENT int RunOnInterruptStack(uintptr_t nStackPointer, uintptr_t* pEntry,
                                          uintptr_t nStackSegment, size_t nStackSize,
                                          int (*Handler)(void)) {
    StackCall call = {Handler, nullptr, nullptr, 0};
#if defined(PLATFORM_ASAN)
    __sanitizer_start_switch_fiber(
        &call.pFakeStack, reinterpret_cast<const void*>(nStackPointer - nStackSize), nStackSize);
#else
    (void)nStackSize;
#endif
    int nResult =
        platform_irq_stack_call(nStackPointer, pEntry, nStackSegment, StackTrampoline, &call);
#if defined(PLATFORM_ASAN)
    __sanitizer_finish_switch_fiber(call.pFakeStack, nullptr, nullptr);
#endif
    return nResult;
}

PLATFORM_RESIDENT void AssertionFailed(const char* pSource, int nLine, const char* pExpression) {
    /* "Assertion failed at %s line %d: %s\n", formatted by hand. */
    char aNumber[16];
    int nDigits = 0;
    unsigned int nValue = nLine < 0 ? 0u : static_cast<unsigned int>(nLine);
    do {
        aNumber[nDigits++] = static_cast<char>('0' + nValue % 10);
        nValue /= 10;
    } while (nValue != 0 && nDigits < 15);
    char aLine[16];
    for (int i = 0; i < nDigits; ++i) {
        aLine[i] = aNumber[nDigits - 1 - i];
    }
    aLine[nDigits] = '\0';
    WriteError("Assertion failed at ");
    WriteError(pSource);
    WriteError(" line ");
    WriteError(aLine);
    WriteError(": ");
    WriteError(pExpression);
    WriteError("\n");
    raise(SIGABRT);
    _exit(255); /* the abort action does not return; this keeps the promise if it was changed */
}

void ReleaseHostLines(void) {
    pc::Machine::powerFail();
}

int ProgramSignal(void) {
    return pc::realtimeSignal(pc::RealtimeSignal::program);
}

int PowerOnPC(const char** ppszReason) {
    static std::string reason; /* kept for the caller's message */
    if (pc::powerOnProgramPc(&reason)) {
        return 0;
    }
    *ppszReason = reason.c_str();
    return -1;
}

void EventLine(int nPriority, const char* pszFormat, ...) {
    char szText[512];
    va_list Arguments;
    va_start(Arguments, pszFormat);
    vsnprintf(szText, sizeof szText, pszFormat, Arguments);
    va_end(Arguments);
    pc::writeEventLine(static_cast<pc::EventPriority>(nPriority), szText);
}

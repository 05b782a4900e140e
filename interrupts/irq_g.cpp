/* The IRQ vector manager. Installing a handler points the line's protected-mode vector at the
 * line's wrapper; on every interrupt the wrapper claims one of eight private stacks, runs the
 * handler on it and then either passes the interrupt on to the vector's previous owner (the
 * handler gave non-zero) or ends it (0).
 *
 * Everything a wrapper touches at interrupt time is locked before any vector points at a
 * wrapper: the three tables, the stack-pointer table, the alias word, the word of deferred
 * lines, the wrapper code (one named section, so that the locked stretch cannot miss a
 * wrapper) and every stack. */
#include "interrupts/irq_g.h"

#include <stdlib.h>

#include "interrupts/platform.h"

/* The start and end of the wrappers' section, provided by the linker for any section whose
 * name is a C identifier. */
extern "C" const char __start_irq_g_wrappers[];
extern "C" const char __stop_irq_g_wrappers[];

#define IRQ_WRAPPER_CODE __attribute__((section("irq_g_wrappers"), noinline))

/* 8259A command ports and the OCW2 specific end-of-interrupt (60h plus the input). */
#define PIC_MASTER_COMMAND 0x20
#define PIC_SLAVE_COMMAND 0xA0
#define PIC_SPECIFIC_EOI 0x60
#define PIC_CASCADE_INPUT 2 /* the master input the slave is wired to */

IRQHANDLER IRQHandlers[IRQ_LINES];
struct IRQVector OldIRQVectors[IRQ_LINES];
uintptr_t IRQStacks[IRQ_STACKS];
int bInitIRQ;
int nIRQDataAlias;
unsigned int nIRQDeferred;

namespace {

/* Runs the handler of line nIRQ on the free stack at IRQStacks[i] and, when it gives non-zero,
 * the vector's previous owner. Interrupts off. */
__attribute__((always_inline)) inline void IRQServe(int nIRQ, int i, uintptr_t nAlias) {
    uintptr_t nStackPointer = IRQStacks[i];
    IRQStacks[i] = 0;
    /* The previous owner is read before the handler runs: a handler that removes its own line
     * (which clears the saved vector) and passes the interrupt on still reaches the owner the
     * line had when the interrupt came, which ends the interrupt. */
    uintptr_t nPrevious = OldIRQVectors[nIRQ].offset;
    /* Pushes the alias, the interrupted stack pointer and the entry's address on the new
     * stack, calls the handler there and writes the initial pointer back into the entry. */
    int nResult =
        RunOnInterruptStack(nStackPointer, &IRQStacks[i], nAlias, IRQ_STACK_TOP, IRQHandlers[nIRQ]);
    if (nResult != 0 && nPrevious != 0) {
        /* The far jump to the previous owner: its own return ends the interrupt. An offset of
         * 0 is the host's default, which just returns. */
        ((INTERRUPTROUTINE)nPrevious)();
    }
}

/* The line of highest priority among the deferred ones: IRQ 0 and 1, then the slave's lines 8
 * to 15, which enter the master at its input 2, then 3 to 7. */
__attribute__((always_inline)) inline int IRQFirstDeferred(unsigned int nDeferred) {
    unsigned int nSlave = (nDeferred >> 8) & 0xFF;
    if ((nDeferred & 0x07) != 0) {
        return __builtin_ctz(nDeferred & 0x07);
    }
    if (nSlave != 0) {
        return 8 + __builtin_ctz(nSlave);
    }
    return __builtin_ctz(nDeferred);
}

/* The wrapper of line nIRQ, the body shared by all sixteen. Runs with the interrupt flag off from
 * its entry up to the handler call, so no other wrapper can come between the search for a free
 * stack and its claim. The return from the routine is the interrupt's end: the CPU restores the
 * flag as IRET restores EFLAGS, so the wrapper never sets it itself (in this machine setting the
 * flag would be a delivery point, and STI;IRET admits no interrupt in between). */
template <int nIRQ>
__attribute__((always_inline)) inline void IRQWrapperBody(void) {
    /* The segment registers and the new stack segment take the data alias. */
    uintptr_t nAlias = (uintptr_t)nIRQDataAlias;

    int i = IRQ_STACKS - 1;
    while (i >= 0 && IRQStacks[i] == 0) {
        i--;
    }
    if (i < 0) {
        /* Eight handler calls are in progress: the interrupt is deferred, not ended. The
         * 8259A is edge-triggered and a device holds its line high until it is serviced, so an
         * interrupt ended here unserved would never come again. Its in-service bit stays set
         * (the master's cascade input as well for a slave line): the controller then holds
         * back this line and those below it, as it does for any interrupt in service, and
         * lines of higher priority still nest (and are deferred in turn while no stack is
         * free). The innermost wrapper frees a stack as it finishes and serves the deferred
         * lines there, the handler ending each interrupt as it always does. */
        nIRQDeferred |= 1u << nIRQ;
        return;
    }

    IRQServe(nIRQ, i, nAlias);
    /* The stack is free again: serve what was deferred meanwhile, highest priority first, so
     * that each handler's end of interrupt (a non-specific one ends the highest in service)
     * meets its own line. A line whose handler was removed meanwhile gets its specific EOI. */
    while (nIRQDeferred != 0) {
        int nLine = IRQFirstDeferred(nIRQDeferred);
        nIRQDeferred &= ~(1u << nLine);
        if (IRQHandlers[nLine] != 0) {
            IRQServe(nLine, i, nAlias);
        } else if (nLine < 8) {
            PortOut(PIC_MASTER_COMMAND, PIC_SPECIFIC_EOI + nLine);
        } else {
            PortOut(PIC_SLAVE_COMMAND, PIC_SPECIFIC_EOI + (nLine - 8));
            PortOut(PIC_MASTER_COMMAND, PIC_SPECIFIC_EOI + PIC_CASCADE_INPUT);
        }
    }
}

/* The sixteen wrappers, each its line's copy of the body. They are plain functions rather
 * than template instances because the compiler does not honour a section attribute on a
 * template instance; the body is forced inline, so none of it is left outside the section. */
#define IRQ_WRAPPER(nIRQ)                          \
    IRQ_WRAPPER_CODE void IRQWrapper##nIRQ(void) { \
        IRQWrapperBody<nIRQ>();                    \
    }
IRQ_WRAPPER(0)
IRQ_WRAPPER(1)
IRQ_WRAPPER(2)
IRQ_WRAPPER(3)
IRQ_WRAPPER(4)
IRQ_WRAPPER(5)
IRQ_WRAPPER(6)
IRQ_WRAPPER(7)
IRQ_WRAPPER(8)
IRQ_WRAPPER(9)
IRQ_WRAPPER(10)
IRQ_WRAPPER(11)
IRQ_WRAPPER(12)
IRQ_WRAPPER(13)
IRQ_WRAPPER(14)
IRQ_WRAPPER(15)

}  // namespace

void (*const IRQWrappers[IRQ_LINES])(void) = {
    IRQWrapper0,  IRQWrapper1,  IRQWrapper2,  IRQWrapper3,  IRQWrapper4,  IRQWrapper5,
    IRQWrapper6,  IRQWrapper7,  IRQWrapper8,  IRQWrapper9,  IRQWrapper10, IRQWrapper11,
    IRQWrapper12, IRQWrapper13, IRQWrapper14, IRQWrapper15,
};

const void* IRQWrapperCodeStart(void) {
    return __start_irq_g_wrappers;
}

unsigned long IRQWrapperCodeSize(void) {
    return (unsigned long)(__stop_irq_g_wrappers - __start_irq_g_wrappers);
}

namespace {

/* Lines 0 to 7 sit on the master controller at vectors 08h to 0Fh, lines 8 to 15 on the slave
 * at 70h to 77h: the PC's standard bases. */
int IRQVectorOf(int nIRQ) {
    return nIRQ < 8 ? nIRQ + 8 : nIRQ + 104;
}

/* Gives back the blocks of stacks nLast down to 0. */
void IRQFreeStacks(int nLast) {
    for (int i = nLast; i >= 0; i--) {
        free((void*)(IRQStacks[i] - IRQ_STACK_TOP));
        IRQStacks[i] = 0;
    }
}

int IRQInit(void) {
    /* A refused lock ends the set-up at once; the locks already taken stay. The wrappers
     * also read the stack-pointer table, the alias word and the word of deferred lines; the
     * alias is made before its word is locked. */
    const struct LOCKREGION aTables[] = {
        {IRQWrappers, sizeof IRQWrappers, LOCK_DATA},
        {IRQHandlers, sizeof IRQHandlers, LOCK_DATA},
        {OldIRQVectors, sizeof OldIRQVectors, LOCK_DATA},
        {IRQWrapperCodeStart(), IRQWrapperCodeSize(), LOCK_CODE},
        {IRQStacks, sizeof IRQStacks, LOCK_DATA},
    };
    if (LockRegions(aTables, sizeof aTables / sizeof aTables[0]) != 0) {
        return 0;
    }
    nIRQDataAlias = GetDataAlias();
    const struct LOCKREGION aWords[] = {
        {&nIRQDataAlias, sizeof nIRQDataAlias, LOCK_DATA},
        {&nIRQDeferred, sizeof nIRQDeferred, LOCK_DATA},
    };
    if (nIRQDataAlias == 0 || LockRegions(aWords, sizeof aWords / sizeof aWords[0]) != 0) {
        return 0;
    }

    for (int i = 0; i < IRQ_STACKS; i++) {
        void* pBlock = malloc(IRQ_STACK_SIZE);
        IRQStacks[i] = (uintptr_t)pBlock;
        if (pBlock == 0) {
            IRQFreeStacks(i - 1);
            return 0;
        }
        if (LockData(pBlock, IRQ_STACK_SIZE) != 0) {
            free(pBlock);
            IRQStacks[i] = 0;
            IRQFreeStacks(i - 1);
            return 0;
        }
        IRQStacks[i] = (uintptr_t)pBlock + IRQ_STACK_TOP;
    }

    bInitIRQ = 1;
    return 1;
}

/* Gives the stacks back. The regions IRQInit locked stay locked; the next IRQInit locks them
 * again. */
void IRQShutdown(void) {
    SYSTEM_ASSERT("irq_g", bInitIRQ);
    for (int i = 0; i < IRQ_STACKS; i++) {
        SYSTEM_ASSERT("irq_g", IRQStacks[i] != 0);
        free((void*)(IRQStacks[i] - IRQ_STACK_TOP));
        IRQStacks[i] = 0;
    }
    bInitIRQ = 0;
}

}  // namespace

int IRQInstallHandler(int nIRQ, IRQHANDLER IRQHandler) {
    SYSTEM_ASSERT("irq_g", nIRQ >= 0 && nIRQ < 16);
    SYSTEM_ASSERT("irq_g", OldIRQVectors[nIRQ].selector == 0);
    SYSTEM_ASSERT("irq_g", IRQHandler != 0);
    SYSTEM_ASSERT("irq_g", IRQHandlers[nIRQ] == 0);

    if (!bInitIRQ && !IRQInit()) {
        return 0;
    }

    int nVector = IRQVectorOf(nIRQ);
    /* The host's vector services are not expected to fail; their results are not examined. */
    int nSelector = 0;
    uintptr_t nOffset = 0;
    DPMIGetVector(nVector, &nSelector, &nOffset);
    OldIRQVectors[nIRQ].offset = nOffset;
    OldIRQVectors[nIRQ].selector = (uint16_t)nSelector;
    /* The handler is in place before the vector points at the wrapper. */
    IRQHandlers[nIRQ] = IRQHandler;
    DPMISetVector(nVector, GetCodeSelector(), (uintptr_t)IRQWrappers[nIRQ]);
    return 1;
}

void IRQRemoveHandler(int nIRQ) {
    SYSTEM_ASSERT("irq_g", bInitIRQ);
    SYSTEM_ASSERT("irq_g", nIRQ < 16 && nIRQ >= 0);
    SYSTEM_ASSERT("irq_g", IRQHandlers[nIRQ] != 0);

    /* The vector goes back before the handler is cleared. */
    DPMISetVector(IRQVectorOf(nIRQ), OldIRQVectors[nIRQ].selector, OldIRQVectors[nIRQ].offset);
    OldIRQVectors[nIRQ].offset = 0;
    OldIRQVectors[nIRQ].selector = 0;
    IRQHandlers[nIRQ] = 0;

    for (int i = 0; i < IRQ_LINES; i++) {
        if (IRQHandlers[i] != 0) {
            return;
        }
    }
    IRQShutdown();
}

/* The COM library, in the order a reader follows it: ring queues and a port's queue blocks;
 * ports, their settings, UART detection and line configuration; the lifecycle; the service
 * routine with its per-IRQ chains; transfers; modem lines and counters. All of it lives in
 * this one file so that its assertions name the source "com".
 *
 * Residency. A DPMI host may page memory out, and a page fault inside an interrupt is not
 * allowed, so COMInit locks everything that interrupt-time code touches: the static tables,
 * and the code of the interrupt path, of the queue operations and of the 24 operations that
 * an event handler may call. Each such routine is placed in a linker section of its own
 * (COM_RESIDENT), whose start and stop symbols the linker provides, so that a lock covers the
 * routine entirely; the sixteen dispatch stubs share one section. COM_RESIDENT_LIST (com.h)
 * names the sections once, for the bounds, the lock table and the tests. Helpers used inside
 * those routines are always inlined, so that no code of theirs lies outside the locked
 * sections. */
#include "serial/com.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "interrupts/irq_g.h"
#include "interrupts/platform.h"
#include "interrupts/timer.h"

/* A routine that runs at interrupt time (or may be called from an event handler): its own
 * section, kept out of inlining, cloning and identical-code folding so that its section holds
 * all of it and nothing of it lives elsewhere. */
#if defined(__clang__)
#define COM_RESIDENT(name) __attribute__((section("com_" #name), used, noinline))
#else
#define COM_RESIDENT(name) __attribute__((section("com_" #name), used, noipa))
#endif
#define COM_INLINE static inline __attribute__((always_inline))

/* The start and stop symbols of each resident section. */
#define COM_SECTION_BOUNDS(name) extern "C" char __start_com_##name[], __stop_com_##name[];
COM_RESIDENT_LIST(COM_SECTION_BOUNDS)

/* Some assertion texts compare an int count with sizeof(struct COMStat), an unsigned size.
 * The counts are never negative, so the mixed comparison is exact. */
#define COM_ASSERT_SIZED(expression)                                                    \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wsign-compare\"") \
        SYSTEM_ASSERT("com", expression);                                               \
    _Pragma("GCC diagnostic pop")

/* The three checks that an operation on a port begins with, in their order, and the port's
 * record as pCOM: the library is initialised, nCOM is in range, and the port is in the state
 * the operation needs (open, or with its hardware set). Expanded in place, so that a failure
 * reports the line of the operation that was misused. */
#define COM_ASSERT_PORT(pCOM, nCOM, state)        \
    SYSTEM_ASSERT("com", bCOMInit);               \
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35); \
    COMPort* const pCOM = &COMPorts[nCOM];        \
    SYSTEM_ASSERT("com", state)
#define COM_ASSERT_OPEN(pCOM, nCOM) COM_ASSERT_PORT(pCOM, nCOM, pCOM->bInstalled)
#define COM_ASSERT_HARDWARE(pCOM, nCOM) COM_ASSERT_PORT(pCOM, nCOM, pCOM->bHardwareSet)

/* UART registers, offsets from the base port. */
#define UART_RBR 0 /* read, DLAB 0: receive buffer */
#define UART_THR 0 /* write, DLAB 0: transmit holding */
#define UART_DLL 0 /* DLAB 1: divisor low byte */
#define UART_IER 1 /* DLAB 0: interrupt enable */
#define UART_DLM 1 /* DLAB 1: divisor high byte */
#define UART_IIR 2 /* read: interrupt identification */
#define UART_FCR 2 /* write: FIFO control */
#define UART_LCR 3 /* line control */
#define UART_MCR 4 /* modem control */
#define UART_LSR 5 /* line status */
#define UART_MSR 6 /* modem status */
#define UART_SCR 7 /* scratch */

#define IER_RX_DATA 0x01  /* received data available */
#define IER_TX_EMPTY 0x02 /* transmit holding register empty */
#define IER_OPEN 0x0D     /* received data, line status, modem status */
#define IIR_NONE 0x01     /* bit 0: no interrupt pending */
#define IIR_CAUSE 0x06    /* bits 2 and 1 name the cause */
#define IIR_LINE_STATUS 0x06
#define IIR_RX_DATA 0x04
#define IIR_TX_EMPTY 0x02
#define IIR_MODEM_STATUS 0x00
#define IIR_FIFO_ON 0x80     /* bit 7: the FIFO is switched on */
#define IIR_FIFO_USABLE 0x40 /* bit 6: and it works (a 16550A, not a 16550) */
#define FCR_OFF 0x00         /* both FIFOs off */
#define FCR_ENABLE 0x01      /* both FIFOs on */
#define FCR_CLEAR 0x06       /* clear the receive (02h) and the transmit (04h) FIFO */
#define FCR_TRIGGER_1 0x00   /* bits 7 and 6: receive interrupt at 1, 4, 8 or 14 bytes */
#define FCR_TRIGGER_4 0x40
#define FCR_TRIGGER_8 0x80
#define FCR_TRIGGER_14 0xC0
#define LCR_STOP_2 0x04 /* bit 2: two stop bits (bits 1 and 0: data bits less 5) */
#define LCR_PARITY 0x08 /* parity enable */
#define LCR_EPS 0x10    /* even parity select: with stick parity, 1 sends the bit as 0 */
#define LCR_STICK 0x20  /* stick parity: the parity bit is a constant */
#define LCR_DLAB 0x80   /* divisor latch access */
#define LSR_DATA_READY 0x01
#define LSR_ERRORS 0x1E    /* overrun, parity, framing, break */
#define LSR_THR_EMPTY 0x20 /* THR, or the transmit FIFO, is empty */
#define LSR_PARITY 0x04
#define MCR_DTR 0x01
#define MCR_RTS 0x02
#define MCR_OUT1 0x04
#define MCR_OUT2 0x08 /* gates the UART's interrupt onto the IRQ line */
#define MCR_LOOP 0x10 /* loop-back: the outputs drive the inputs inside the chip */
#define MSR_CTS 0x10  /* clear to send */
#define MSR_DSR 0x20  /* data set ready */
#define MSR_RI 0x40   /* ring indicator */
#define MSR_DCD 0x80  /* data carrier detect */

/* The 8259A pair. */
#define PIC_MASTER_COMMAND 0x20
#define PIC_MASTER_MASK 0x21
#define PIC_SLAVE_COMMAND 0xA0
#define PIC_SLAVE_MASK 0xA1
#define PIC_EOI 0x20

#define COM_DEFAULT_QUEUE 255 /* capacity of a queue whose size was never set */
#define COM_MAX_BURST 16      /* the 16550A's transmit FIFO */
#define COM_TICK_MS 50        /* nominal milliseconds per system timer tick */
#define COM_MAX_BAUDS 115200  /* divisor 1; a faster rate would give divisor 0 */

/* A test build's extra delivery points: places where a PC could take an interrupt but no port
 * access offers the modelled one a chance to. Nothing outside a test build. */
#if defined(COM_TEST_POINTS)
#include "interrupts/test_point.h"
#define COM_POINT() TestPoint()
#else
#define COM_POINT() ((void)0)
#endif

int bCOMInit;
COMPort COMPorts[COM_PORTS];
COMPort* PortChains[COM_IRQ_LINES];

/* ------------------------------------------------------------------------------------------
 * Ring queues, and the four queue blocks an open port owns
 *
 * The queue operations serve interrupt code and the main flow alike; the blocks are allocated,
 * locked, unlocked and freed as one set of four by opening and closing. */

/* The queues' own block copy. Interrupt-time code may call only what is locked, and the C
 * library's memcpy is not; the barrier keeps the compiler from turning the loop back into a
 * call of it. */
COM_INLINE void QUEUECopy(unsigned char* pTo, const unsigned char* pFrom, int nCount) {
    for (int i = 0; i < nCount; ++i) {
        pTo[i] = pFrom[i];
        __asm__ volatile("" ::: "memory");
    }
}

void QUEUEInit(QUEUE* pQueue, void* pBuffer, int nSize) {
    SYSTEM_ASSERT("com", pQueue != 0);
    pQueue->pBuffer = static_cast<unsigned char*>(pBuffer);
    pQueue->nSize = nSize;
    pQueue->nHead = 0;
    pQueue->nTail = 0;
}

void* QUEUEDetach(QUEUE* pQueue) {
    SYSTEM_ASSERT("com", pQueue != 0);
    void* pBuffer = pQueue->pBuffer;
    pQueue->nHead = 0;
    pQueue->nTail = 0;
    pQueue->pBuffer = 0;
    return pBuffer;
}

COM_RESIDENT(QUEUEPut) void QUEUEPut(QUEUE* pQueue, const void* pBuf, int nCount) {
    SYSTEM_ASSERT("com", pQueue != 0);
    const unsigned char* pFrom = static_cast<const unsigned char*>(pBuf);
    int nFirst = pQueue->nSize - pQueue->nHead;
    if (nFirst > nCount) {
        nFirst = nCount;
    }
    QUEUECopy(pQueue->pBuffer + pQueue->nHead, pFrom, nFirst);
    int nRest = nCount - nFirst;
    if (nRest > 0) {
        QUEUECopy(pQueue->pBuffer, pFrom + nFirst, nRest);
        pQueue->nHead = nRest;
    } else {
        int nHead = pQueue->nHead + nFirst;
        pQueue->nHead = nHead == pQueue->nSize ? 0 : nHead;
    }
}

COM_RESIDENT(QUEUEGet) void QUEUEGet(QUEUE* pQueue, void* pBuf, int nCount) {
    SYSTEM_ASSERT("com", pQueue != 0);
    SYSTEM_ASSERT("com", pBuf != 0);
    unsigned char* pTo = static_cast<unsigned char*>(pBuf);
    int nFirst = pQueue->nSize - pQueue->nTail;
    if (nFirst > nCount) {
        nFirst = nCount;
    }
    QUEUECopy(pTo, pQueue->pBuffer + pQueue->nTail, nFirst);
    int nRest = nCount - nFirst;
    if (nRest > 0) {
        QUEUECopy(pTo + nFirst, pQueue->pBuffer, nRest);
        pQueue->nTail = nRest;
    } else {
        int nTail = pQueue->nTail + nFirst;
        pQueue->nTail = nTail == pQueue->nSize ? 0 : nTail;
    }
}

/* Used bytes from one reading of each index (the other side may move its index meanwhile). */
COM_INLINE int QUEUEUsedOf(int nHead, int nTail, int nSize) {
    return nHead >= nTail ? nHead - nTail : nSize - nTail + nHead;
}

COM_RESIDENT(QUEUECalcFree) int QUEUECalcFree(QUEUE* pQueue) {
    SYSTEM_ASSERT("com", pQueue != 0);
    int nHead = pQueue->nHead;
    int nTail = pQueue->nTail;
    return pQueue->nSize - QUEUEUsedOf(nHead, nTail, pQueue->nSize) - 1;
}

COM_RESIDENT(QUEUECalcUsed) int QUEUECalcUsed(QUEUE* pQueue) {
    SYSTEM_ASSERT("com", pQueue != 0);
    int nHead = pQueue->nHead;
    int nTail = pQueue->nTail;
    return QUEUEUsedOf(nHead, nTail, pQueue->nSize);
}

COM_RESIDENT(QUEUEAdvance) void QUEUEAdvance(QUEUE* pQueue, int* pIndex, int nCount) {
    SYSTEM_ASSERT("com", pQueue != 0);
    SYSTEM_ASSERT("com", pIndex != 0);
    int nIndex = *pIndex + nCount;
    if (nIndex >= pQueue->nSize) {
        nIndex -= pQueue->nSize;
    }
    *pIndex = nIndex;
}

/* The four queues of a port, in the order of allocation, locking and release. A data queue
 * holds one byte less than its block, a status queue two bytes for every data byte. */
#define COM_QUEUES 4

static QUEUE* COMQueue(COMPort* pCOM, int nQueue) {
    QUEUE* apQueues[COM_QUEUES] = {&pCOM->RXQueue, &pCOM->TXQueue, &pCOM->RXStatQueue,
                                   &pCOM->TXStatQueue};
    return apQueues[nQueue];
}

/* Allocates, locks and attaches the four queue blocks of a port about to open, for the queue
 * sizes set: 1, or 0 with nothing left allocated or locked. All four allocations are
 * attempted; a lock refused unlocks the blocks locked before it. A block so long that the
 * queue arithmetic on it could pass INT_MAX (an index plus a count reaches twice the length)
 * counts as an allocation that failed. */
static int COMAllocateQueues(COMPort* pCOM, int nCOM) {
    long long nRX = COMGetRXQueueSize(nCOM);
    long long nTX = COMGetTXQueueSize(nCOM);
    const long long anLengths[COM_QUEUES] = {nRX + 1, nTX + 1, 2 * nRX + 1, 2 * nTX + 1};
    void* apBlocks[COM_QUEUES];
    int bAllocated = 1;
    for (int i = 0; i < COM_QUEUES; ++i) {
        apBlocks[i] = anLengths[i] <= INT_MAX / 2 ? malloc(static_cast<size_t>(anLengths[i])) : 0;
        if (apBlocks[i] == 0) {
            bAllocated = 0;
        }
    }
    int nLocked = 0;
    while (bAllocated && nLocked < COM_QUEUES &&
           LockData(apBlocks[nLocked], static_cast<unsigned long>(anLengths[nLocked])) == 0) {
        ++nLocked;
    }
    if (nLocked < COM_QUEUES) {
        for (int i = 0; i < nLocked; ++i) {
            UnlockData(apBlocks[i], static_cast<unsigned long>(anLengths[i]));
        }
        for (int i = 0; i < COM_QUEUES; ++i) {
            free(apBlocks[i]);
        }
        return 0;
    }
    for (int i = 0; i < COM_QUEUES; ++i) {
        QUEUEInit(COMQueue(pCOM, i), apBlocks[i], static_cast<int>(anLengths[i]));
    }
    return 1;
}

/* Unlocks and frees the four blocks that COMAllocateQueues attached (interrupts off). */
static void COMReleaseQueues(COMPort* pCOM) {
    for (int i = 0; i < COM_QUEUES; ++i) {
        QUEUE* pQueue = COMQueue(pCOM, i);
        UnlockData(pQueue->pBuffer, static_cast<unsigned long>(pQueue->nSize));
    }
    for (int i = 0; i < COM_QUEUES; ++i) {
        free(QUEUEDetach(COMQueue(pCOM, i)));
    }
}

/* ------------------------------------------------------------------------------------------
 * Ports: the port table, each port's settings, UART detection and line configuration
 *
 * What a port is (its hardware and the chip found there) and how it is set up: settings kept
 * across openings, the FIFO mode, bit rate and format. */

void COMSetHardware(int nCOM, int nIRQ, int nCOMAddress) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    SYSTEM_ASSERT("com", nIRQ < 16 && nIRQ >= 0);
    COMPort* pCOM = &COMPorts[nCOM];
    /* The chain of an open port is found through its nIRQ; closing needs it unchanged. */
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    pCOM->nIRQ = nIRQ;
    pCOM->nAddress = nCOMAddress;
    pCOM->bHardwareSet = 1;
}

void COMGetHardware(int nCOM, int* pIRQ, int* pCOMAddress) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", pCOM->nIRQ < 16 && pCOM->nIRQ >= 0);
    SYSTEM_ASSERT("com", pCOM->bHardwareSet);
    SYSTEM_ASSERT("com", pIRQ != 0);
    SYSTEM_ASSERT("com", pCOMAddress != 0);
    *pIRQ = pCOM->nIRQ;
    *pCOMAddress = pCOM->nAddress;
}

/* The UART's base port: only the low 16 bits of nAddress count. */
COM_INLINE int COMBase(const COMPort* pCOM) {
    return pCOM->nAddress & 0xFFFF;
}

COM_RESIDENT(COMSetEventHandler) void COMSetEventHandler(int nCOM, COMEventHandler EventHandler) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPorts[nCOM].EventHandler = EventHandler;
}

COM_RESIDENT(COMGetEventHandler)
void COMGetEventHandler(int nCOM, COMEventHandler* EventHandler) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", EventHandler != 0);
    *EventHandler = pCOM->EventHandler;
}

void COMSetUserValue(int nCOM, int nUserValue) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPorts[nCOM].nUserValue = nUserValue;
}

int COMGetUserValue(int nCOM) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    return COMPorts[nCOM].nUserValue;
}

void COMSetRXQueueSize(int nCOM, int nRXQueueSize) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    SYSTEM_ASSERT("com", nRXQueueSize > 0);
    pCOM->nRXQueueSize = nRXQueueSize;
}

void COMSetTXQueueSize(int nCOM, int nTXQueueSize) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    SYSTEM_ASSERT("com", nTXQueueSize > 0);
    pCOM->nTXQueueSize = nTXQueueSize;
}

COM_RESIDENT(COMGetRXQueueSize) int COMGetRXQueueSize(int nCOM) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    int nSize = COMPorts[nCOM].nRXQueueSize;
    return nSize != 0 ? nSize : COM_DEFAULT_QUEUE;
}

COM_RESIDENT(COMGetTXQueueSize) int COMGetTXQueueSize(int nCOM) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    int nSize = COMPorts[nCOM].nTXQueueSize;
    return nSize != 0 ? nSize : COM_DEFAULT_QUEUE;
}

int COMDetectChipset(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    int nBase = COMBase(pCOM);
    /* A BIOS word left 0 means "no port": ports 0 to 7 belong to the DMA controller, so
     * nothing is touched there. */
    if (nBase == 0) {
        return COM_CHIP_NONE;
    }

    /* Loop-back: with every output off neither CTS nor DSR may read 1, with all on both must
     * (RTS drives CTS and DTR drives DSR inside the chip). An absent device reads FFh. */
    int nMCR = PortIn(nBase + UART_MCR);
    PortOut(nBase + UART_MCR, MCR_LOOP);
    if ((PortIn(nBase + UART_MSR) & (MSR_CTS | MSR_DSR)) != 0) {
        return COM_CHIP_NONE;
    }
    PortOut(nBase + UART_MCR, MCR_LOOP | MCR_OUT2 | MCR_OUT1 | MCR_RTS | MCR_DTR);
    if ((PortIn(nBase + UART_MSR) & (MSR_CTS | MSR_DSR)) != (MSR_CTS | MSR_DSR)) {
        return COM_CHIP_NONE;
    }
    PortOut(nBase + UART_MCR, nMCR);

    /* The 8250 has no scratch register. */
    int nSCR = PortIn(nBase + UART_SCR);
    PortOut(nBase + UART_SCR, 0x55);
    if (PortIn(nBase + UART_SCR) != 0x55) {
        return COM_CHIP_8250;
    }
    PortOut(nBase + UART_SCR, 0xAA);
    if (PortIn(nBase + UART_SCR) != 0xAA) {
        return COM_CHIP_8250;
    }
    PortOut(nBase + UART_SCR, nSCR);

    /* With the FIFO enabled, IIR bits 7 and 6 tell the FIFO parts apart. */
    PortOut(nBase + UART_FCR, FCR_ENABLE);
    int nIIR = PortIn(nBase + UART_IIR);
    PortOut(nBase + UART_FCR, FCR_OFF);
    if ((nIIR & IIR_FIFO_ON) == 0) {
        return COM_CHIP_16450;
    }
    if ((nIIR & IIR_FIFO_USABLE) == 0) {
        return COM_CHIP_16550;
    }
    return COM_CHIP_16550A;
}

int COMGetChipset(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return pCOM->nChipset;
}

int COMHasFIFO(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    SYSTEM_ASSERT("com", pCOM->nChipset > 0);
    return pCOM->nChipset == COM_CHIP_16550A ? 1 : 0;
}

/* The FCR value that switches the FIFO on (both FIFOs cleared) at the receive trigger level
 * nRXThreshold chooses. */
static int COMFIFOControl(const COMPort* pCOM) {
    switch (pCOM->nRXThreshold) {
        case 0:
        case 8:
            return FCR_TRIGGER_8 | FCR_CLEAR | FCR_ENABLE;
        case 1:
            return FCR_TRIGGER_1 | FCR_CLEAR | FCR_ENABLE;
        case 4:
            return FCR_TRIGGER_4 | FCR_CLEAR | FCR_ENABLE;
        case 14:
            return FCR_TRIGGER_14 | FCR_CLEAR | FCR_ENABLE;
        default:
            SYSTEM_ASSERT("com", 0);
            return 0;
    }
}

static void COMSwitchFIFO(COMPort* pCOM, int nFCR, int bEnabled);

/* Switches the FIFO on for a port about to use parity nParity: never in 9-bit mode, only on a
 * chip with a usable FIFO. The receive trigger level follows nRXThreshold. */
static void COMFIFOOn(COMPort* pCOM, int nParity) {
    if (nParity == '9') {
        return;
    }
    if (!pCOM->bFIFO) {
        return;
    }
    COMSwitchFIFO(pCOM, COMFIFOControl(pCOM), 1);
}

void COMEnableFIFO(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    COMFIFOOn(pCOM, pCOM->nParity);
}

void COMDisableFIFO(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    if (pCOM->bFIFO) {
        COMSwitchFIFO(pCOM, FCR_OFF, 0);
    }
}

int COMIsFIFOEnabled(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    return pCOM->bFIFOEnabled;
}

void COMSetRXThreshold(int nCOM, int nRXThreshold) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    SYSTEM_ASSERT(
        "com", nRXThreshold == 1 || nRXThreshold == 4 || nRXThreshold == 8 || nRXThreshold == 14);
    pCOM->nRXThreshold = nRXThreshold;
}

void COMSetTXThreshold(int nCOM, int nTXThreshold) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    SYSTEM_ASSERT("com", nTXThreshold >= 1 && nTXThreshold <= 16);
    pCOM->nTXThreshold = nTXThreshold;
}

int COMGetRXThreshold(int nCOM) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    int nRXThreshold = COMPorts[nCOM].nRXThreshold;
    return nRXThreshold != 0 ? nRXThreshold : 8;
}

int COMGetTXThreshold(int nCOM) {
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    int nTXThreshold = COMPorts[nCOM].nTXThreshold;
    return nTXThreshold != 0 ? nTXThreshold : COM_MAX_BURST;
}

void COMSetLineParams(int nCOM, int nBauds, int nWordLen, int nParity, int nStopBits) {
    SYSTEM_ASSERT("com", bCOMInit);
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    SYSTEM_ASSERT("com", nWordLen >= 5 && nWordLen <= 8);
    SYSTEM_ASSERT("com", nStopBits == 1 || nStopBits == 2);
    COMPort* pCOM = &COMPorts[nCOM];
    const int nOldParity = pCOM->nParity;
    pCOM->nBauds = nBauds;
    pCOM->nParity = nParity;
    pCOM->nWordLen = nWordLen;
    pCOM->nStopBits = nStopBits;

    /* The LCR parity field: enable, even and stick. */
    int nParityBits;
    switch (nParity) {
        case 'N':
            nParityBits = 0;
            break;
        case 'O':
            nParityBits = LCR_PARITY;
            break;
        case 'E':
            nParityBits = LCR_PARITY | LCR_EPS;
            break;
        case 'M':
            nParityBits = LCR_PARITY | LCR_STICK;
            break;
        case 'S':
        case '9': /* the ninth bit starts as 0, sent as space */
            nParityBits = LCR_PARITY | LCR_EPS | LCR_STICK;
            break;
        default:
            SYSTEM_ASSERT("com", 0);
            return;
    }
    /* 0 or less has no divisor, above 115200 the divisor would be 0. */
    SYSTEM_ASSERT("com", nBauds > 0 && nBauds <= 115200);

    int nDivisor = COM_MAX_BAUDS / nBauds;
    pCOM->nLCR = (nWordLen - 5) | nParityBits | (nStopBits == 2 ? LCR_STOP_2 : 0);

    /* Nothing to program without a UART address. */
    int nBase = COMBase(pCOM);
    if (!pCOM->bHardwareSet || nBase == 0) {
        return;
    }
    /* The FIFO is never used in 9-bit mode: an open port that enters it leaves the FIFO, as
     * an opening in that mode does. The bytes the FIFOs hold go out and come in under the
     * old format. */
    if (pCOM->bInstalled && nParity == '9' && nOldParity != '9' && pCOM->bFIFO) {
        pCOM->nParity = nOldParity;
        COMSwitchFIFO(pCOM, FCR_OFF, 0);
        pCOM->nParity = nParity;
    }
    /* While DLAB is 1, offsets 0 and 1 are the divisor latch: the interrupt service of an
     * open port must not run in between, or it would read a received byte from DLL and write
     * a queued one into it. */
    int bWasOn = InterruptsOff();
    PortOut(nBase + UART_LCR, LCR_DLAB);
    PortOut(nBase + UART_DLL, nDivisor & 0xFF);
    PortOut(nBase + UART_DLM, (nDivisor >> 8) & 0xFF);
    PortOut(nBase + UART_LCR, pCOM->nLCR);
    if (bWasOn) {
        InterruptsOn();
    }
}

void COMGetLineParams(int nCOM, int* pBauds, int* pWordLen, int* pParity, int* pStopBits) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pBauds != 0);
    SYSTEM_ASSERT("com", pWordLen != 0);
    SYSTEM_ASSERT("com", pParity != 0);
    SYSTEM_ASSERT("com", pStopBits != 0);
    *pBauds = pCOM->nBauds;
    *pWordLen = pCOM->nWordLen;
    *pParity = pCOM->nParity;
    *pStopBits = pCOM->nStopBits;
}

/* ------------------------------------------------------------------------------------------
 * Library and port lifecycle
 *
 * COMInit, COMShutdown, and opening and closing a port, opening in its steps: detection and
 * the FIFO mode, the drain, the line, the queues, the chain. */

/* The resident sections, each from its start to its stop symbol, named for the tests' walks. */
#define COM_CODE_REGION(name) {#name, __start_com_##name, __stop_com_##name},

const struct COMRegion COMResidentCode[] = {COM_RESIDENT_LIST(COM_CODE_REGION)};
const int nCOMResidentCode = sizeof COMResidentCode / sizeof COMResidentCode[0];

/* An entry of the lock table: a static table of the library, or a resident section (the
 * latter with its comma, for COM_RESIDENT_LIST). */
#define COM_DATA_LOCK(object) \
    { &(object), sizeof(object), LOCK_DATA }
#define COM_CODE_LOCK(name)                                                                  \
    {__start_com_##name, static_cast<unsigned long>(__stop_com_##name - __start_com_##name), \
     LOCK_CODE},

int COMInit(void) {
    SYSTEM_ASSERT("com", !bCOMInit);
    bCOMInit = 1;

    /* Default hardware for the first four ports: the base ports the BIOS recorded at
     * 0040:0000 to 0007, IRQ 4 for the first and third, IRQ 3 for the second and fourth. */
    static const int anDefaultIRQ[4] = {4, 3, 4, 3};
    for (int nCOM = 0; nCOM < 4; ++nCOM) {
        COMPort* pCOM = &COMPorts[nCOM];
        if (!pCOM->bHardwareSet) {
            pCOM->nAddress = ReadLowWord(0x40, nCOM * 2);
            pCOM->nIRQ = anDefaultIRQ[nCOM];
            pCOM->bHardwareSet = 1;
        }
    }

    /* Everything interrupt-time code touches: the static tables, then the code of every
     * resident section; the first refusal stops. */
    const struct LOCKREGION aRegions[] = {COM_DATA_LOCK(bCOMInit), COM_DATA_LOCK(COMPorts),
                                          COM_DATA_LOCK(PortChains), COM_DATA_LOCK(IRQStubs),
                                          COM_RESIDENT_LIST(COM_CODE_LOCK)};
    int bReady = LockRegions(aRegions, sizeof aRegions / sizeof aRegions[0]) == 0;
    if (bReady && atexit(COMExitHook) != 0) {
        bReady = 0;
    }
    if (bReady && !TIMERInit()) {
        bReady = 0;
    }
    if (!bReady) {
        /* Nothing was started that a shutdown would stop: leave the library uninitialised, so
         * that the next opening tries again and the exit hook does nothing. What is locked
         * stays locked. */
        bCOMInit = 0;
        return 0;
    }
    return 1;
}

void COMShutdown(void) {
    TIMERShutdown();
    COMCloseAll();
    bCOMInit = 0;
}

void COMExitHook(void) {
    if (bCOMInit) {
        COMShutdown();
    }
}

void COMPrintVersion(void) {
    printf("COM library version %x.%x\n", 1, 0);
}

/* Identifies the UART of a port being opened with parity nParity and chooses its FIFO mode:
 * off in 9-bit mode, on where the chip has a usable FIFO. 0 when nothing answers. */
static int COMOpenChip(COMPort* pCOM, int nCOM, int nParity) {
    pCOM->nChipset = COMDetectChipset(nCOM);
    if (pCOM->nChipset == COM_CHIP_NONE) {
        return 0;
    }
    pCOM->bFIFO = COMHasFIFO(nCOM);
    /* Only what this opening switches on counts: an earlier opening that failed on a chip
     * with a FIFO may have left the flag set. */
    pCOM->bFIFOEnabled = 0;
    if (nParity == '9') {
        COMDisableFIFO(nCOM);
    } else {
        COMFIFOOn(pCOM, nParity); /* the parity of this opening, not the stored one */
    }
    return 1;
}

/* Drains whatever the UART holds: data, line and modem status, until nothing is pending. */
static void COMDrain(COMPort* pCOM) {
    int nBase = COMBase(pCOM);
    int nIIR;
    do {
        PortIn(nBase + UART_RBR);
        PortIn(nBase + UART_LSR);
        PortIn(nBase + UART_MSR);
        nIIR = PortIn(nBase + UART_IIR);
    } while ((nIIR & IIR_NONE) == 0);
    pCOM->nRXLineStatus = 0;
}

/* Puts a port whose queues are attached on its line's chain and lets its interrupts through,
 * with interrupts off meanwhile: 1, or 0 when the IRQ manager could not set itself up (no
 * memory or no lock for its stacks), the queues then released again. The port is open before
 * interrupts go on: a cause already pending raises its event at once, and the handler may
 * then use the port. */
static int COMConnect(COMPort* pCOM, int nCOM) {
    int nBase = COMBase(pCOM);
    PortOut(nBase + UART_IER, 0x00);
    InterruptsOff();
    if (!COMChainInstall(nCOM)) {
        COMReleaseQueues(pCOM);
        InterruptsOn();
        return 0;
    }
    PortOut(nBase + UART_MCR, PortIn(nBase + UART_MCR) | MCR_OUT2);
    PortOut(nBase + UART_IER, IER_OPEN);
    pCOM->nIER = IER_OPEN;
    pCOM->bInISR = 0;
    pCOM->bInstalled = 1;
    InterruptsOn();
    return 1;
}

int COMPortOpen(int nCOM, int nBauds, int nWordLen, int nParity, int nStopBits, int nUserValue,
                COMEventHandler EventHandler) {
    if (!bCOMInit && !COMInit()) {
        return COM_INIT_FAILED;
    }
    SYSTEM_ASSERT("com", nCOM >= 0 && nCOM < 35);
    COMPort* pCOM = &COMPorts[nCOM];
    SYSTEM_ASSERT("com", pCOM->bHardwareSet);
    SYSTEM_ASSERT("com", !pCOM->bInstalled);
    if (!COMOpenChip(pCOM, nCOM, nParity)) {
        return COM_NO_UART;
    }
    COMDrain(pCOM);
    COMSetLineParams(nCOM, nBauds, nWordLen, nParity, nStopBits);
    COMSetUserValue(nCOM, nUserValue);
    COMSetEventHandler(nCOM, EventHandler);
    /* The IRQ manager's refusal is the resource failure it is. */
    if (!COMAllocateQueues(pCOM, nCOM) || !COMConnect(pCOM, nCOM)) {
        return COM_NO_MEMORY;
    }
    return 0;
}

void COMPortClose(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    int nBase = COMBase(pCOM);
    /* All of it with interrupts off, so that the interrupt service never sees the port half
     * closed: the dispatch of another port on the line would write the shadow IER back, and
     * a handler on another line could use the port once its buffers are gone. The UART's
     * interrupt output goes off before the buffers are touched, and the port is closed
     * before interrupts go on again. */
    InterruptsOff();
    PortOut(nBase + UART_MCR, PortIn(nBase + UART_MCR) & ~MCR_OUT2);
    PortOut(nBase + UART_IER, 0x00);
    COMReleaseQueues(pCOM);
    COMChainUninstall(nCOM);
    pCOM->bInstalled = 0;
    InterruptsOn();
    COMDisableFIFO(nCOM);
}

void COMCloseAll(void) {
    for (int nCOM = 0; nCOM < COM_PORTS; ++nCOM) {
        if (COMPorts[nCOM].bInstalled) {
            COMPortClose(nCOM);
        }
    }
}

/* ------------------------------------------------------------------------------------------
 * The service routine: the 8259A routines, the interrupt service and the per-IRQ dispatch
 *
 * Everything here runs at interrupt time, except the chain operations that opening and
 * closing use with interrupts off. */

COM_RESIDENT(PICUnmask) void PICUnmask(int nIRQ) {
    int nPort = nIRQ < 8 ? PIC_MASTER_MASK : PIC_SLAVE_MASK;
    PortOut(nPort, PortIn(nPort) & ~(1 << (nIRQ & 7)));
}

COM_RESIDENT(PICMask) void PICMask(int nIRQ) {
    int nPort = nIRQ < 8 ? PIC_MASTER_MASK : PIC_SLAVE_MASK;
    PortOut(nPort, PortIn(nPort) | (1 << (nIRQ & 7)));
}

COM_RESIDENT(PICEndOfInterrupt) void PICEndOfInterrupt(int nIRQ) {
    PortOut(PIC_MASTER_COMMAND, PIC_EOI);
    if (nIRQ >= 8) {
        PortOut(PIC_SLAVE_COMMAND, PIC_EOI);
    }
}

/* Raises event nEvent: the handler runs with interrupts off; without one the flag is left
 * alone. The handler is read afresh each time, so a new one takes the next event. */
COM_INLINE void COMRaiseEvent(COMPort* pCOM, int nEvent) {
    COMEventHandler EventHandler = pCOM->EventHandler;
    if (EventHandler != 0) {
        InterruptsOff();
        EventHandler(nEvent);
        InterruptsOn();
    }
}

/* Counts one more of a counter. The counters are ints, and they wrap: the sum is taken in
 * unsigned arithmetic, where passing INT_MAX is defined. */
COM_INLINE void COMCount(int* pCounter) {
    *pCounter = static_cast<int>(static_cast<unsigned int>(*pCounter) + 1u);
}

/* The ninth bit of a byte received in 9-bit mode: the UART checked the parity bit against the
 * stick value in LCR (EPS clear expects 1, EPS set expects 0); a mismatch is a parity error. */
COM_INLINE unsigned char COMNinthBit(int nLCR, int nLineStatus) {
    int bParityError = (nLineStatus & LSR_PARITY) != 0;
    if ((nLCR & LCR_EPS) == 0) {
        return bParityError ? 0 : 1;
    }
    return bParityError ? 1 : 0;
}

/* Queues a received byte with its status record, or drops both and notes the overflow when
 * the receive queue is full. The caller holds interrupts off: a reader on another line must
 * never find the byte without its record. */
COM_INLINE void COMQueueReceived(COMPort* pCOM, unsigned char nByte, const struct COMStat* pStat) {
    if (QUEUECalcFree(&pCOM->RXQueue) <= 0) {
        pCOM->nError = COM_OVERFLOW;
        return;
    }
    QUEUEPut(&pCOM->RXQueue, &nByte, 1);
    COM_POINT();
    COM_ASSERT_SIZED(QUEUECalcFree(&pCOM->RXStatQueue) >= sizeof(struct COMStat));
    QUEUEPut(&pCOM->RXStatQueue, pStat, sizeof(struct COMStat));
}

/* Services every cause the UART has pending, one at a time, until IIR shows none. A line
 * status is kept with the port until the next byte is read from the UART: the byte it
 * belongs to, which a 16550A with its FIFO on may hand over only at a later interrupt. */
COM_RESIDENT(COMPortISR) void COMPortISR(COMPort* pCOM) {
    unsigned char nByte;
    struct COMStat Stat;
    pCOM->bInISR = 1;
    nByte = 0;
    Stat.nLineStatus = 0;
    Stat.bBit9 = 0;
    COMCount(&pCOM->nISRCalls);
    int nBase = COMBase(pCOM);

    for (;;) {
        COM_POINT();
        int nIIR = PortIn(nBase + UART_IIR);
        if (nIIR & IIR_NONE) {
            break;
        }
        switch (nIIR & IIR_CAUSE) {
            case IIR_LINE_STATUS:
                COMCount(&pCOM->nLineInts);
                pCOM->nRXLineStatus = PortIn(nBase + UART_LSR) & LSR_ERRORS;
                COMRaiseEvent(pCOM, COM_EVENT_LINE_STATUS);
                break;

            case IIR_RX_DATA:
                COMCount(&pCOM->nRXInts);
                nByte = static_cast<unsigned char>(PortIn(nBase + UART_RBR));
                Stat.nLineStatus = static_cast<unsigned char>(pCOM->nRXLineStatus);
                pCOM->nRXLineStatus = 0;
                if (pCOM->nParity == '9') {
                    Stat.bBit9 = COMNinthBit(PortIn(nBase + UART_LCR), Stat.nLineStatus);
                }
                COM_POINT();
                InterruptsOff();
                COMQueueReceived(pCOM, nByte, &Stat);
                InterruptsOn();
                nByte = 0;
                Stat.nLineStatus = 0;
                Stat.bBit9 = 0;
                COMRaiseEvent(pCOM, COM_EVENT_RECEIVED);
                break;

            case IIR_TX_EMPTY: {
                COMCount(&pCOM->nTXInts);
                if (pCOM->nParity == '9') {
                    /* The stick parity for what goes out next follows the ninth bit of the
                     * byte handed over at this port's previous transmit cause. */
                    int nLCR = PortIn(nBase + UART_LCR);
                    if (pCOM->bNinthBit != 0 && (nLCR & LCR_EPS) != 0) {
                        PortOut(nBase + UART_LCR, nLCR & ~LCR_EPS);
                    } else if (pCOM->bNinthBit == 0 && (nLCR & LCR_EPS) == 0) {
                        PortOut(nBase + UART_LCR, nLCR | LCR_EPS);
                    }
                }
                int nBurst = 1;
                if (pCOM->bFIFOEnabled) {
                    nBurst = pCOM->nTXThreshold != 0 ? pCOM->nTXThreshold : COM_MAX_BURST;
                }
                /* Byte by byte, the queue is counted and the byte and its record taken with
                 * interrupts off: each THR write lets another line in, whose handler may
                 * clear or fill the queue. A queue found empty at the first look switches the
                 * transmit interrupt off in the same section, so a byte another line queues
                 * afterwards finds it off and starts it again. */
                int nSent = 0;
                while (nSent < nBurst) {
                    InterruptsOff();
                    int nCount = QUEUECalcUsed(&pCOM->TXQueue);
                    COM_POINT();
                    if (nCount <= 0) {
                        if (nSent == 0) {
                            pCOM->nIER &= IER_OPEN;
                        }
                        InterruptsOn();
                        break;
                    }
                    QUEUEGet(&pCOM->TXQueue, &nByte, 1);
                    COM_POINT();
                    QUEUEGet(&pCOM->TXStatQueue, &Stat, sizeof(struct COMStat));
                    InterruptsOn();
                    PortOut(nBase + UART_THR, nByte);
                    pCOM->bNinthBit = Stat.bBit9;
                    ++nSent;
                }
                if (nSent > 0) {
                    nByte = 0;
                    Stat.nLineStatus = 0;
                    Stat.bBit9 = 0;
                    COMRaiseEvent(pCOM, COM_EVENT_TRANSMITTED);
                }
                break;
            }

            case IIR_MODEM_STATUS:
                COMCount(&pCOM->nModemInts);
                pCOM->nMSR = PortIn(nBase + UART_MSR);
                COMRaiseEvent(pCOM, COM_EVENT_MODEM_STATUS);
                break;
        }
    }
    pCOM->bInISR = 0;
}

/* The dispatch stub body for line nIRQ, copied into each of the sixteen stubs. The line is
 * masked and acknowledged before interrupts go on, so only other lines nest while the ports
 * are serviced. Writing every IER with 0 and then with its shadow makes shadow changes take
 * effect and lets any cause still pending raise the UART's output afresh: a new edge for the
 * edge-triggered 8259A once the line is unmasked. */
COM_INLINE int COMDispatch(int nIRQ) {
    PICMask(nIRQ);
    PICEndOfInterrupt(nIRQ);
    InterruptsOn();
    for (COMPort* pPort = PortChains[nIRQ]; pPort != 0; pPort = pPort->pNext) {
        COMPortISR(pPort);
        COM_POINT();
    }
    InterruptsOff();
    for (COMPort* pPort = PortChains[nIRQ]; pPort != 0; pPort = pPort->pNext) {
        PortOut(COMBase(pPort) + UART_IER, 0);
    }
    for (COMPort* pPort = PortChains[nIRQ]; pPort != 0; pPort = pPort->pNext) {
        PortOut(COMBase(pPort) + UART_IER, pPort->nIER & 0xFF);
    }
    PICUnmask(nIRQ);
    return 0;
}

#define COM_STUB(n)                                         \
    COM_RESIDENT(IRQStubs) static int COMIRQStub##n(void) { \
        return COMDispatch(n);                              \
    }
COM_STUB(0)
COM_STUB(1)
COM_STUB(2)
COM_STUB(3)
COM_STUB(4)
COM_STUB(5)
COM_STUB(6)
COM_STUB(7)
COM_STUB(8)
COM_STUB(9)
COM_STUB(10)
COM_STUB(11)
COM_STUB(12)
COM_STUB(13)
COM_STUB(14)
COM_STUB(15)

int (*const IRQStubs[COM_IRQ_LINES])(void) = {
    COMIRQStub0,  COMIRQStub1,  COMIRQStub2,  COMIRQStub3,  COMIRQStub4,  COMIRQStub5,
    COMIRQStub6,  COMIRQStub7,  COMIRQStub8,  COMIRQStub9,  COMIRQStub10, COMIRQStub11,
    COMIRQStub12, COMIRQStub13, COMIRQStub14, COMIRQStub15,
};

int COMChainInstall(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    int nIRQ = pCOM->nIRQ;
    COMPort* pOldHead = PortChains[nIRQ];
    PortChains[nIRQ] = pCOM;
    pCOM->pNext = pOldHead;
    if (pOldHead == 0) {
        if (!IRQInstallHandler(nIRQ, IRQStubs[nIRQ])) {
            COMChainRemove(nCOM);
            return 0;
        }
        PICUnmask(nIRQ);
    }
    return 1;
}

void COMChainRemove(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    COMPort* pPrevious = 0;
    COMPort* pPort = PortChains[pCOM->nIRQ];
    SYSTEM_ASSERT("com", pPort != 0);
    while (pPort != pCOM) {
        pPrevious = pPort;
        pPort = pPort->pNext;
        SYSTEM_ASSERT("com", pPort != 0);
    }
    if (pPrevious == 0) {
        PortChains[pCOM->nIRQ] = pCOM->pNext;
    } else {
        pPrevious->pNext = pCOM->pNext;
    }
}

void COMChainUninstall(int nCOM) {
    COM_ASSERT_HARDWARE(pCOM, nCOM);
    SYSTEM_ASSERT("com", pCOM->bInstalled);
    COMChainRemove(nCOM);
    if (PortChains[pCOM->nIRQ] == 0) {
        PICMask(pCOM->nIRQ);
        IRQRemoveHandler(pCOM->nIRQ);
    }
}

/* ------------------------------------------------------------------------------------------
 * Transfers
 *
 * Queueing bytes to send and taking received ones, each byte with its status record, in
 * guarded sections; the waiting forms; and switching the FIFO of an open port without losing
 * a byte. */

/* A guarded section around an access to a pair of queues: interrupts off, unless the call
 * comes from this port's own service routine (an event handler), which runs with them off
 * already. The begin gives the flag it found and the end puts it back: a call from another
 * port's event handler, or from any code with interrupts off, leaves them off. */
COM_INLINE int COMGuardBegin(const COMPort* pCOM) {
    return pCOM->bInISR ? 0 : InterruptsOff();
}

COM_INLINE void COMGuardEnd(int bWasOn) {
    if (bWasOn) {
        InterruptsOn();
    }
}

/* The time limit of a waiting operation, in ticks of nTicks. */
struct COMLimit {
    uint32_t nStart;
    int bLimited;
    uint32_t nTicksAllowed;
};

static struct COMLimit COMLimitStart(int nTimeOut) {
    struct COMLimit Limit;
    Limit.nStart = nTicks;
    Limit.bLimited = nTimeOut != COM_NO_TIMEOUT;
    Limit.nTicksAllowed = Limit.bLimited ? static_cast<uint32_t>(nTimeOut / COM_TICK_MS) : 0;
    return Limit;
}

static int COMLimitRunOut(const struct COMLimit* pLimit) {
    return pLimit->bLimited &&
           static_cast<uint32_t>(nTicks - pLimit->nStart) > pLimit->nTicksAllowed;
}

/* Takes what the UART's receiver holds (RBR, or the receive FIFO) into the receive queue, each
 * byte with the errors LSR shows for it, before something clears the receiver. Interrupts
 * off. Bounded: a FIFO holds 16 bytes, and one more may complete meanwhile. */
static void COMTakeReceiver(COMPort* pCOM) {
    int nBase = COMBase(pCOM);
    for (int i = 0; i <= COM_MAX_BURST; ++i) {
        int nLSR = PortIn(nBase + UART_LSR);
        pCOM->nRXLineStatus |= nLSR & LSR_ERRORS;
        if ((nLSR & LSR_DATA_READY) == 0) {
            return;
        }
        struct COMStat Stat;
        unsigned char nByte = static_cast<unsigned char>(PortIn(nBase + UART_RBR));
        Stat.nLineStatus = static_cast<unsigned char>(pCOM->nRXLineStatus);
        Stat.bBit9 = 0;
        pCOM->nRXLineStatus = 0;
        if (pCOM->nParity == '9') {
            Stat.bBit9 = COMNinthBit(PortIn(nBase + UART_LCR), Stat.nLineStatus);
        }
        COMQueueReceived(pCOM, nByte, &Stat);
    }
}

/* Writes FCR (nFCR) and records whether the FIFO is now on. Every change of the FIFO mode,
 * and every FCR write that clears the FIFOs, empties both FIFOs on the chip. On an open port
 * nothing is lost to that: the transmit queue is held back (its interrupt off) until the
 * transmit FIFO has run empty, then, with interrupts off, what the receiver holds goes into
 * the receive queue, FCR is written and the transmitter resumes. The wait is bounded by 17
 * character times and two ticks; with interrupts off at the call there is no waiting. */
static void COMSwitchFIFO(COMPort* pCOM, int nFCR, int bEnabled) {
    int nBase = COMBase(pCOM);
    if (!pCOM->bInstalled) {
        PortOut(nBase + UART_FCR, nFCR);
        pCOM->bFIFOEnabled = bEnabled;
        return;
    }
    struct COMLimit Limit = COMLimitStart(17 * 12 * 1000 / pCOM->nBauds + 2 * COM_TICK_MS);
    int bHeld = 0;
    for (;;) {
        int bWasOn = InterruptsOff();
        int nLSR = PortIn(nBase + UART_LSR);
        pCOM->nRXLineStatus |= nLSR & LSR_ERRORS;
        if ((nLSR & LSR_THR_EMPTY) != 0 || !bWasOn || COMLimitRunOut(&Limit)) {
            COMTakeReceiver(pCOM);
            PortOut(nBase + UART_FCR, nFCR);
            pCOM->bFIFOEnabled = bEnabled;
            if (bHeld && QUEUECalcUsed(&pCOM->TXQueue) > 0) {
                pCOM->nIER |= IER_TX_EMPTY;
                PortOut(nBase + UART_IER, pCOM->nIER & 0xFF);
            }
            if (bWasOn) {
                InterruptsOn();
            }
            return;
        }
        if ((pCOM->nIER & IER_TX_EMPTY) != 0) {
            pCOM->nIER &= ~IER_TX_EMPTY;
            PortOut(nBase + UART_IER, pCOM->nIER & 0xFF);
            bHeld = 1;
        }
        InterruptsOn();
        /* Until the next tick, with interrupts taken meanwhile. */
        uint32_t nTick = nTicks;
        while (nTicks == nTick && !COMLimitRunOut(&Limit)) {
            InterruptsOff();
            InterruptsOn();
        }
    }
}

/* One pass of the wait for the transmitter to go idle: COMTXIdle inside a guarded section, as
 * the passes of the receive waits take their counts. Besides reading the flag consistently,
 * this makes every pass a point where a pending interrupt is taken; a poll of memory alone
 * would give none. */
static int COMTXIdlePass(COMPort* pCOM, int nCOM) {
    int bWasOn = COMGuardBegin(pCOM);
    int bIdle = COMTXIdle(nCOM);
    COMGuardEnd(bWasOn);
    return bIdle;
}

COM_RESIDENT(COMStartTX) void COMStartTX(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    /* Enabling the transmit-empty interrupt with the holding register empty raises it. */
    if ((pCOM->nIER & IER_TX_EMPTY) == 0) {
        COM_POINT();
        pCOM->nIER |= IER_TX_EMPTY;
        COM_POINT();
        PortOut(COMBase(pCOM) + UART_IER, pCOM->nIER & 0xFF);
    }
}

COM_RESIDENT(COMWriteChar) int COMWriteChar(int nCOM, char nChar, const struct COMStat* pStat) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    if (pCOM->nParity == '9') {
        SYSTEM_ASSERT("com", pStat != 0);
    }
    /* The room is counted and used in one guarded section: a handler on another line that
     * wrote to this port in between would take the room counted. */
    int bWasOn = COMGuardBegin(pCOM);
    int nFree = QUEUECalcFree(&pCOM->TXQueue);
    int nTXStatFree = QUEUECalcFree(&pCOM->TXStatQueue);
    SYSTEM_ASSERT("com", (nTXStatFree % sizeof(struct COMStat)) == 0);
    if (nFree <= 0) {
        COMGuardEnd(bWasOn);
        return COM_NO_ROOM;
    }
    COM_POINT();
    QUEUEPut(&pCOM->TXQueue, &nChar, 1);
    COM_POINT();
    if (pStat != 0) {
        QUEUEPut(&pCOM->TXStatQueue, pStat, sizeof(struct COMStat));
    } else {
        QUEUEAdvance(&pCOM->TXStatQueue, &pCOM->TXStatQueue.nHead, sizeof(struct COMStat));
    }
    COMGuardEnd(bWasOn);
    COM_POINT();
    COMStartTX(nCOM);
    return 0;
}

int COMWriteCharTimeOut(int nCOM, char nChar, const struct COMStat* pStat, int nTimeOut) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", nTimeOut != 0);
    /* Other negative limits have no meaning. */
    SYSTEM_ASSERT("com", nTimeOut > 0 || nTimeOut == -1);
    struct COMLimit Limit = COMLimitStart(nTimeOut);
    while (COMWriteChar(nCOM, nChar, pStat) == COM_NO_ROOM) {
        if (COMLimitRunOut(&Limit)) {
            return COM_TIMED_OUT;
        }
    }
    /* Done once the transmitter has taken everything queued. */
    while (!COMTXIdlePass(pCOM, nCOM)) {
        if (COMLimitRunOut(&Limit)) {
            return COM_TIMED_OUT;
        }
    }
    return 0;
}

COM_RESIDENT(COMWriteBuffer)
int COMWriteBuffer(int nCOM, const char* pBuf, const struct COMStat* pStat, int nSize,
                   int* pWritten) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pBuf != 0);
    SYSTEM_ASSERT("com", nSize > 0);
    /* Counted and used in one guarded section, as in COMWriteChar. */
    int bWasOn = COMGuardBegin(pCOM);
    int nFree = QUEUECalcFree(&pCOM->TXQueue);
    int nTXStatFree = QUEUECalcFree(&pCOM->TXStatQueue);
    SYSTEM_ASSERT("com", (nTXStatFree % sizeof(struct COMStat)) == 0);
    int nCount = nSize < nFree ? nSize : nFree;
    if (nCount > 0) {
        int nStatBytes = nCount * static_cast<int>(sizeof(struct COMStat));
        COM_POINT();
        QUEUEPut(&pCOM->TXQueue, pBuf, nCount);
        COM_POINT();
        if (pStat != 0) {
            QUEUEPut(&pCOM->TXStatQueue, pStat, nStatBytes);
        } else {
            QUEUEAdvance(&pCOM->TXStatQueue, &pCOM->TXStatQueue.nHead, nStatBytes);
        }
    }
    COMGuardEnd(bWasOn);
    if (nCount > 0) {
        COM_POINT();
        COMStartTX(nCOM);
    }
    if (pWritten != 0) {
        *pWritten = nCount;
    }
    return nCount == nSize ? 0 : COM_NO_ROOM;
}

int COMWriteBufferTimeOut(int nCOM, const char* pBuf, const struct COMStat* pStat, int nSize,
                          int* pLeft, int nTimeOut) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pBuf != 0);
    SYSTEM_ASSERT("com", nTimeOut != 0);
    SYSTEM_ASSERT("com", nSize > 0);
    /* Other negative limits have no meaning. */
    SYSTEM_ASSERT("com", nTimeOut > 0 || nTimeOut == -1);
    struct COMLimit Limit = COMLimitStart(nTimeOut);
    while (nSize > 0) {
        int nWritten = 0;
        if (COMWriteBuffer(nCOM, pBuf, pStat, nSize, &nWritten) == COM_NO_ROOM) {
            nSize -= nWritten;
            pBuf += nWritten;
            if (pStat != 0) {
                pStat += nWritten;
            }
            if (COMLimitRunOut(&Limit)) {
                if (pLeft != 0) {
                    *pLeft = nSize;
                }
                return COM_TIMED_OUT;
            }
        } else {
            nSize = 0;
        }
    }
    while (!COMTXIdlePass(pCOM, nCOM)) {
        if (COMLimitRunOut(&Limit)) {
            if (pLeft != 0) {
                *pLeft = 0;
            }
            return COM_TIMED_OUT;
        }
    }
    return 0;
}

/* Empties a data queue and its status queue together, in one guarded section. */
COM_INLINE void COMFlushPair(COMPort* pCOM, QUEUE* pQueue, QUEUE* pStatQueue) {
    int bWasOn = COMGuardBegin(pCOM);
    pQueue->nHead = 0;
    pQueue->nTail = 0;
    COM_POINT();
    pStatQueue->nHead = 0;
    pStatQueue->nTail = 0;
    COMGuardEnd(bWasOn);
}

/* Free bytes of a data queue, checked against its status queue. */
COM_INLINE int COMPairFree(COMPort* pCOM, QUEUE* pQueue, QUEUE* pStatQueue) {
    int bWasOn = COMGuardBegin(pCOM);
    int nFree = QUEUECalcFree(pQueue);
    COM_POINT();
    int nStatFree = QUEUECalcFree(pStatQueue);
    COMGuardEnd(bWasOn);
    SYSTEM_ASSERT("com", (nStatFree % sizeof(struct COMStat)) == 0);
    COM_ASSERT_SIZED(nFree == nStatFree / sizeof(struct COMStat));
    return nFree;
}

/* Bytes waiting in a data queue, checked against its status queue. */
COM_INLINE int COMPairUsed(COMPort* pCOM, QUEUE* pQueue, QUEUE* pStatQueue) {
    int bWasOn = COMGuardBegin(pCOM);
    int nUsed = QUEUECalcUsed(pQueue);
    COM_POINT();
    int nStatUsed = QUEUECalcUsed(pStatQueue);
    COMGuardEnd(bWasOn);
    SYSTEM_ASSERT("com", (nStatUsed % sizeof(struct COMStat)) == 0);
    COM_ASSERT_SIZED(nUsed == nStatUsed / sizeof(struct COMStat));
    return nUsed;
}

COM_RESIDENT(COMClearTXQueue) void COMClearTXQueue(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    COMFlushPair(pCOM, &pCOM->TXQueue, &pCOM->TXStatQueue);
}

COM_RESIDENT(COMTXQueueFree) int COMTXQueueFree(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return COMPairFree(pCOM, &pCOM->TXQueue, &pCOM->TXStatQueue);
}

COM_RESIDENT(COMTXQueueUsed) int COMTXQueueUsed(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return COMPairUsed(pCOM, &pCOM->TXQueue, &pCOM->TXStatQueue);
}

COM_RESIDENT(COMTXIdle) int COMTXIdle(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return (pCOM->nIER & IER_TX_EMPTY) == 0 ? 1 : 0;
}

/* One guarded look at the receive pair: the used counts with the pairing checked, then the time
 * test when pLimit is given (run out: *pRunOut set, nothing taken), then, when at least nLeast
 * bytes wait, up to nMost of them taken with their records (or the records skipped). The count
 * and the take share the section: a handler on another line that read from this port in between
 * would take the bytes counted. With bPeek the tails are put back, so the bytes stay first.
 * Gives the number of bytes taken. */
COM_INLINE int COMReceiveTake(COMPort* pCOM, char* pBuf, struct COMStat* pStat, int nLeast,
                              int nMost, int bPeek, const struct COMLimit* pLimit, int* pRunOut) {
    int bWasOn = COMGuardBegin(pCOM);
    int nOccupied = QUEUECalcUsed(&pCOM->RXQueue);
    int nStatOccupied = QUEUECalcUsed(&pCOM->RXStatQueue);
    SYSTEM_ASSERT("com", (nStatOccupied % sizeof(struct COMStat)) == 0);
    COM_ASSERT_SIZED(nOccupied == nStatOccupied / sizeof(struct COMStat));
    int nTaken = 0;
    if (pLimit != 0 && COMLimitRunOut(pLimit)) {
        *pRunOut = 1;
    } else if (nOccupied > 0 && nOccupied >= nLeast) {
        nTaken = nOccupied < nMost ? nOccupied : nMost;
        int nStatBytes = nTaken * static_cast<int>(sizeof(struct COMStat));
        int nTail = pCOM->RXQueue.nTail;
        int nStatTail = pCOM->RXStatQueue.nTail;
        COM_POINT();
        QUEUEGet(&pCOM->RXQueue, pBuf, nTaken);
        COM_POINT();
        if (pStat != 0) {
            QUEUEGet(&pCOM->RXStatQueue, pStat, nStatBytes);
        } else {
            QUEUEAdvance(&pCOM->RXStatQueue, &pCOM->RXStatQueue.nTail, nStatBytes);
        }
        if (bPeek) {
            pCOM->RXQueue.nTail = nTail;
            pCOM->RXStatQueue.nTail = nStatTail;
        }
    }
    COMGuardEnd(bWasOn);
    return nTaken;
}

/* A pending overflow, reported once and then cleared; 0 when none. Not guarded: one word,
 * written whole by the interrupt service. */
COM_INLINE int COMTakeError(COMPort* pCOM) {
    int nError = pCOM->nError;
    COM_POINT();
    if (nError != 0) {
        pCOM->nError = 0;
    }
    return nError;
}

COM_RESIDENT(COMReadChar) int COMReadChar(int nCOM, char* pChar, struct COMStat* pStat) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pChar != 0);
    int nError = COMTakeError(pCOM);
    if (nError != 0) {
        return nError;
    }
    return COMReceiveTake(pCOM, pChar, pStat, 1, 1, 0, 0, 0) > 0 ? 0 : COM_NO_DATA;
}

int COMReadCharTimeOut(int nCOM, char* pChar, struct COMStat* pStat, int nTimeOut) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pChar != 0);
    SYSTEM_ASSERT("com", nTimeOut != 0);
    /* Other negative limits have no meaning. */
    SYSTEM_ASSERT("com", nTimeOut > 0 || nTimeOut == -1);
    int nError = COMTakeError(pCOM);
    if (nError != 0) {
        return nError;
    }
    struct COMLimit Limit = COMLimitStart(nTimeOut);
    for (;;) {
        int bRunOut = 0;
        int nTaken = COMReceiveTake(pCOM, pChar, pStat, 1, 1, 0, &Limit, &bRunOut);
        if (bRunOut) {
            return COM_NO_DATA;
        }
        if (nTaken > 0) {
            return 0;
        }
    }
}

COM_RESIDENT(COMReadBuffer)
int COMReadBuffer(int nCOM, char* pBuf, struct COMStat* pStat, int nCount) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pBuf != 0);
    SYSTEM_ASSERT("com", nCount > 0);
    int nError = COMTakeError(pCOM);
    if (nError != 0) {
        return nError;
    }
    /* All or nothing. */
    return COMReceiveTake(pCOM, pBuf, pStat, nCount, nCount, 0, 0, 0) > 0 ? 0 : COM_NO_DATA;
}

int COMReadBufferTimeOut(int nCOM, char* pBuf, struct COMStat* pStat, int nCount, int* pRead,
                         int nTimeOut) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pBuf != 0);
    SYSTEM_ASSERT("com", nTimeOut != 0);
    SYSTEM_ASSERT("com", nCount > 0);
    /* Other negative limits have no meaning. */
    SYSTEM_ASSERT("com", nTimeOut > 0 || nTimeOut == -1);
    int nError = COMTakeError(pCOM);
    if (nError != 0) {
        return nError;
    }
    int nRemaining = nCount;
    struct COMLimit Limit = COMLimitStart(nTimeOut);
    for (;;) {
        /* Take what has arrived, as it arrives. */
        int bRunOut = 0;
        int nTake = COMReceiveTake(pCOM, pBuf, pStat, 1, nRemaining, 0, &Limit, &bRunOut);
        if (bRunOut) {
            if (pRead != 0) {
                *pRead = nCount - nRemaining;
            }
            return COM_TIMED_OUT;
        }
        if (nTake > 0) {
            pBuf += nTake;
            if (pStat != 0) {
                pStat += nTake;
            }
            nRemaining -= nTake;
            if (nRemaining == 0) {
                return 0;
            }
        }
    }
}

COM_RESIDENT(COMPeekChar) int COMPeekChar(int nCOM, char* pChar, struct COMStat* pStat) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    SYSTEM_ASSERT("com", pChar != 0);
    int nError = COMTakeError(pCOM);
    if (nError != 0) {
        return nError;
    }
    /* Take the byte (and its record) and put the tails back: it stays first. */
    return COMReceiveTake(pCOM, pChar, pStat, 1, 1, 1, 0, 0) > 0 ? 0 : COM_NO_DATA;
}

COM_RESIDENT(COMClearRXQueue) void COMClearRXQueue(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    COMFlushPair(pCOM, &pCOM->RXQueue, &pCOM->RXStatQueue);
}

COM_RESIDENT(COMRXQueueFree) int COMRXQueueFree(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return COMPairFree(pCOM, &pCOM->RXQueue, &pCOM->RXStatQueue);
}

COM_RESIDENT(COMRXQueueUsed) int COMRXQueueUsed(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return COMPairUsed(pCOM, &pCOM->RXQueue, &pCOM->RXStatQueue);
}

/* ------------------------------------------------------------------------------------------
 * Modem lines and counters
 *
 * The DTR and RTS outputs, the modem status the last modem-status interrupt left, and the
 * interrupt counters. */

/* One MCR bit, read-modify-write. From the main flow interrupts are held off around it, so an
 * event handler changing the other line cannot be overwritten; the flag found is restored.
 * From the port's own event handler they are off already. */
COM_INLINE void COMSetMCRBit(COMPort* pCOM, int nBit, int bOn) {
    int bGuarded = !pCOM->bInISR;
    int bWasOn = 0;
    if (bGuarded) {
        bWasOn = InterruptsOff();
    }
    int nPort = COMBase(pCOM) + UART_MCR;
    int nMCR = PortIn(nPort);
    PortOut(nPort, bOn ? (nMCR | nBit) : (nMCR & ~nBit));
    if (bGuarded && bWasOn) {
        InterruptsOn();
    }
}

COM_RESIDENT(COMSetDTR) void COMSetDTR(int nCOM, int bOn) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    COMSetMCRBit(pCOM, MCR_DTR, bOn);
}

COM_RESIDENT(COMSetRTS) void COMSetRTS(int nCOM, int bOn) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    COMSetMCRBit(pCOM, MCR_RTS, bOn);
}

COM_RESIDENT(COMGetModemStatus) int COMGetModemStatus(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return pCOM->nMSR;
}

COM_RESIDENT(COMGetCTS) int COMGetCTS(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return (pCOM->nMSR & MSR_CTS) != 0 ? 1 : 0;
}

COM_RESIDENT(COMGetDSR) int COMGetDSR(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return (pCOM->nMSR & MSR_DSR) != 0 ? 1 : 0;
}

COM_RESIDENT(COMGetRI) int COMGetRI(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return (pCOM->nMSR & MSR_RI) != 0 ? 1 : 0;
}

COM_RESIDENT(COMGetDCD) int COMGetDCD(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    return (pCOM->nMSR & MSR_DCD) != 0 ? 1 : 0;
}

void COMPrintStats(int nCOM) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    printf("rx: %d, tx: %d, stat: %d, modem: %d, IRQs: %d\n", pCOM->nRXInts, pCOM->nTXInts,
           pCOM->nLineInts, pCOM->nModemInts, pCOM->nISRCalls);
}

void COMGetStats(int nCOM, int* pRXInts, int* pTXInts, int* pLineInts, int* pModemInts,
                 int* pISRCalls) {
    COM_ASSERT_OPEN(pCOM, nCOM);
    if (pRXInts != 0) {
        *pRXInts = pCOM->nRXInts;
    }
    if (pTXInts != 0) {
        *pTXInts = pCOM->nTXInts;
    }
    if (pLineInts != 0) {
        *pLineInts = pCOM->nLineInts;
    }
    if (pModemInts != 0) {
        *pModemInts = pCOM->nModemInts;
    }
    if (pISRCalls != 0) {
        *pISRCalls = pCOM->nISRCalls;
    }
}

/* The COM library: interrupt-driven serial ports on PC UARTs (8250, 16450, 16550, 16550A).
 *
 * Up to 35 ports (nCOM 0 to 34; port 0 is the PC's first serial port). Any number of open
 * ports may share one IRQ line: the open ports of a line form a chain that the line's
 * dispatch stub walks on every interrupt. Every open port keeps four ring queues: received
 * bytes, bytes to send, and beside each a queue of two-byte status records, one record per
 * data byte, in the same order.
 *
 * Conventions. Every operation tests its preconditions with assertions in a fixed order; a
 * failed one prints "Assertion failed at com line N: <expression>" and ends the program with
 * status 255. Failures a caller is expected to handle are negative results (below). The
 * library's state is static and lives for the whole run; the only heap blocks are each open
 * port's four queue buffers. A port's settings (hardware, thresholds, queue sizes, line
 * parameters, event handler, user value) and its counters survive closing it.
 *
 * Interrupt context. A port's event handler runs inside the interrupt, with interrupts off and
 * the port's bInISR set. From there it may call only the port operations on COM_RESIDENT_LIST
 * (below), whose code COMInit locks in memory. Everything else is for the main flow only. */
#pragma once

#include <stddef.h>

#define COM_PORTS 35
#define COM_IRQ_LINES 16

/* UART kinds, as COMDetectChipset gives them and nChipset keeps them. */
#define COM_CHIP_8250 1   /* no scratch register */
#define COM_CHIP_16450 2  /* scratch register, no FIFO */
#define COM_CHIP_16550 3  /* FIFO present but not usable */
#define COM_CHIP_16550A 4 /* working 16-byte FIFOs */
#define COM_CHIP_NONE 5   /* nothing answers at the address */

/* Event codes handed to a port's event handler, one call per serviced interrupt cause. */
#define COM_EVENT_LINE_STATUS 1  /* a line-status cause; the LSR has been read */
#define COM_EVENT_RECEIVED 2     /* a byte was queued with its status, or dropped on overflow */
#define COM_EVENT_TRANSMITTED 3  /* at least one byte was handed to the transmitter */
#define COM_EVENT_MODEM_STATUS 4 /* nMSR was updated */

/* Results. COMPortOpen: 0, COM_NO_UART, COM_NO_MEMORY or COM_INIT_FAILED. Transfer
 * operations: 0, COM_OVERFLOW, COM_NO_DATA, COM_NO_ROOM or COM_TIMED_OUT. */
#define COM_NO_UART (-1) /* no UART answers at the port's address */
#define COM_NO_MEMORY                                                                      \
    (-2)                     /* a queue block could not be allocated or locked (a capacity \
                                above 536870911 counts as one), or the IRQ line could not  \
                                be hooked */
#define COM_OVERFLOW (-3)    /* received bytes were dropped on a full receive queue */
#define COM_NO_DATA (-4)     /* nothing, or not enough, has been received */
#define COM_NO_ROOM (-5)     /* the transmit queue had no room for all bytes */
#define COM_TIMED_OUT (-6)   /* the time limit ran out */
#define COM_INIT_FAILED (-7) /* the library could not initialise itself */

/* Time limits: milliseconds, counted in system timer ticks at a nominal 50 ms per tick
 * (nTimeOut / 50 ticks, truncated); COM_NO_TIMEOUT means none. A limit has run out when more
 * than that many ticks have passed since the operation started. */
#define COM_NO_TIMEOUT (-1)

/* A ring buffer of bytes over a buffer its user supplies. It holds at most nSize - 1 bytes:
 * empty when nHead == nTail, full when nHead is one place behind nTail. The operations do no
 * allocation and keep no state outside the record, so they serve interrupt code and the main
 * flow alike; each queue has one writer (QUEUEPut moves only nHead) and one reader (QUEUEGet
 * moves only nTail). */
struct QUEUE {
    int nHead;              /* index of the next byte to write, 0 to nSize - 1 */
    int nTail;              /* index of the next byte to read, 0 to nSize - 1 */
    unsigned char* pBuffer; /* the buffer; null when none is attached */
    int nSize;              /* length of the buffer in bytes */
};
typedef struct QUEUE QUEUE;

/* The status record that travels with every data byte. */
struct COMStat {
    unsigned char nLineStatus; /* receive: LSR & 1Eh reported just before the byte (overrun,
                                  parity, framing, break); 0 when none. Transmit: unused */
    unsigned char bBit9;       /* the ninth data bit in 9-bit mode, 0 or 1; 0 otherwise */
};

typedef void (*COMEventHandler)(int nEvent);

/* One port. Settings survive closing; the five counters only ever grow. */
struct COMPort {
    int nIRQ;                     /* IRQ line 0 to 15 */
    int nAddress;                 /* UART base I/O port (low 16 bits used); registers at +0 to +7 */
    int bHardwareSet;             /* nIRQ and nAddress are valid; never cleared */
    int nChipset;                 /* COM_CHIP_* found at the last opening */
    int bFIFO;                    /* the UART has a usable FIFO (16550A) */
    int bFIFOEnabled;             /* the library has the FIFO switched on */
    int nRXThreshold;             /* receive trigger level 1, 4, 8 or 14; 0 = not set (acts as 8) */
    int nTXThreshold;             /* transmit burst 1 to 16; 0 = not set (16 with the FIFO on) */
    struct COMPort* pNext;        /* next port on the same IRQ chain; meaningful while open */
    int nRXQueueSize;             /* receive capacity for the next opening, bytes; 0 = 255 */
    int nTXQueueSize;             /* transmit capacity for the next opening, bytes; 0 = 255 */
    QUEUE RXQueue;                /* received bytes */
    QUEUE RXStatQueue;            /* one COMStat per byte of RXQueue */
    QUEUE TXQueue;                /* bytes waiting to be sent */
    QUEUE TXStatQueue;            /* one COMStat per byte of TXQueue */
    COMEventHandler EventHandler; /* called once per serviced cause; null = none */
    int nUserValue;               /* the caller's value, kept and handed back */
    int bInstalled;               /* the port is open */
    int nBauds;                   /* bit rate, bit/s */
    int nParity;       /* 'N', 'O', 'E', 'M', 'S', or '9' (9-bit mode over stick parity) */
    int nWordLen;      /* data bits, 5 to 8 */
    int nStopBits;     /* 1 or 2 */
    int nError;        /* pending receive error: 0, or COM_OVERFLOW until reported */
    int nIER;          /* shadow of IER (low byte): 0Dh idle, 0Fh while transmitting */
    int nMSR;          /* MSR as read at the last modem-status interrupt; 0 until then */
    int nLCR;          /* format byte last programmed (never the divisor latch bit) */
    int bInISR;        /* COMPortISR is running for this port */
    int nRXInts;       /* received-data causes serviced */
    int nTXInts;       /* transmitter-empty causes serviced */
    int nModemInts;    /* modem-status causes serviced */
    int nLineInts;     /* line-status causes serviced */
    int nISRCalls;     /* entries into COMPortISR */
    int nRXLineStatus; /* LSR & 1Eh reported for the byte the UART hands over next, kept until
                          that byte is read (a 16550A reports the error of the byte first in its
                          FIFO, possibly an interrupt before it hands the byte over) */
    int bNinthBit;     /* in 9-bit mode, the ninth bit of the byte last handed to this port's
                          transmitter; the stick parity set at its next transmit cause */
};
typedef struct COMPort COMPort;

/* Library state, static for the whole run (read by tests and by the interrupt path). */
extern int bCOMInit;                               /* 1 while the library is initialised */
extern COMPort COMPorts[COM_PORTS];                /* the port table, zero at program start */
extern COMPort* PortChains[COM_IRQ_LINES];         /* head of each line's chain of open ports */
extern int (*const IRQStubs[COM_IRQ_LINES])(void); /* the dispatch stub of each line */

/* What stays resident, in the order COMInit locks it after the static tables: every routine
 * that runs at interrupt time (the 8259A routines, the sixteen dispatch stubs, which share the
 * section IRQStubs, the queue operations and the service routine), then the 24 port
 * operations an event handler may call. Each is placed in a linker section of its own. */
#define COM_RESIDENT_LIST(X) \
    X(PICUnmask)             \
    X(PICMask)               \
    X(PICEndOfInterrupt)     \
    X(IRQStubs)              \
    X(QUEUEPut)              \
    X(QUEUEGet)              \
    X(QUEUECalcFree)         \
    X(QUEUECalcUsed)         \
    X(QUEUEAdvance)          \
    X(COMPortISR)            \
    X(COMSetEventHandler)    \
    X(COMGetEventHandler)    \
    X(COMGetTXQueueSize)     \
    X(COMGetRXQueueSize)     \
    X(COMStartTX)            \
    X(COMWriteChar)          \
    X(COMWriteBuffer)        \
    X(COMClearTXQueue)       \
    X(COMTXQueueFree)        \
    X(COMTXQueueUsed)        \
    X(COMTXIdle)             \
    X(COMReadChar)           \
    X(COMReadBuffer)         \
    X(COMPeekChar)           \
    X(COMClearRXQueue)       \
    X(COMRXQueueFree)        \
    X(COMRXQueueUsed)        \
    X(COMSetDTR)             \
    X(COMSetRTS)             \
    X(COMGetModemStatus)     \
    X(COMGetCTS)             \
    X(COMGetDSR)             \
    X(COMGetRI)              \
    X(COMGetDCD)

/* The code of one resident section, named after its routine; COMResidentCode holds one for
 * each name on COM_RESIDENT_LIST, in its order. */
struct COMRegion {
    const char* pName;  /* the routine's name */
    const void* pStart; /* the first byte */
    const void* pStop;  /* one past the last byte */
};
extern const struct COMRegion COMResidentCode[];
extern const int nCOMResidentCode;

/* Ring queues. Every operation asserts "pQueue != 0". QUEUEPut and QUEUEGet copy in at most
 * two pieces and do not check the room or the count: the caller checks QUEUECalcFree or
 * QUEUECalcUsed first. QUEUEAdvance moves nHead or nTail (pIndex points at one of them) by
 * nCount, at most nSize, without copying. QUEUEDetach empties the queue, drops the buffer and
 * gives it back; nSize is kept. */
void QUEUEInit(QUEUE* pQueue, void* pBuffer, int nSize);
void* QUEUEDetach(QUEUE* pQueue);
void QUEUEPut(QUEUE* pQueue, const void* pBuf, int nCount);
void QUEUEGet(QUEUE* pQueue, void* pBuf, int nCount);
int QUEUECalcFree(QUEUE* pQueue);
int QUEUECalcUsed(QUEUE* pQueue);
void QUEUEAdvance(QUEUE* pQueue, int* pIndex, int nCount);

/* Port table: hardware of a port (for a closed port, after COMInit; on an open port
 * COMSetHardware fails "!pCOM->bInstalled"). */
void COMSetHardware(int nCOM, int nIRQ, int nCOMAddress);
void COMGetHardware(int nCOM, int* pIRQ, int* pCOMAddress);

/* UART detection and line configuration. Detection and the threshold setters work on closed
 * ports; the threshold setters and getters may be called before the library is initialised.
 * COMSetLineParams programs the divisor (115200 / nBauds) and the format; on an open port it
 * holds the interrupt service off the UART while the divisor latch is switched in, and an open
 * port that enters 9-bit mode leaves the FIFO first. A port without hardware, or whose address
 * is 0, gets its fields stored and no register written.
 *
 * Switching the FIFO of an open port (COMEnableFIFO, COMDisableFIFO, or entering 9-bit mode)
 * loses none of its bytes, though the FCR write clears both FIFOs on the chip: the transmit
 * queue is held back until the transmit FIFO has run empty (up to two ticks), and what the
 * receiver holds is taken into the receive queue first (a byte without room counts as an
 * overflow). */
int COMDetectChipset(int nCOM);
int COMGetChipset(int nCOM);
int COMHasFIFO(int nCOM);
void COMEnableFIFO(int nCOM);
void COMDisableFIFO(int nCOM);
int COMIsFIFOEnabled(int nCOM);
void COMSetRXThreshold(int nCOM, int nRXThreshold);
void COMSetTXThreshold(int nCOM, int nTXThreshold);
int COMGetRXThreshold(int nCOM);
int COMGetTXThreshold(int nCOM);
void COMSetLineParams(int nCOM, int nBauds, int nWordLen, int nParity, int nStopBits);
void COMGetLineParams(int nCOM, int* pBauds, int* pWordLen, int* pParity, int* pStopBits);

/* Lifecycle. COMPortOpen initialises the library on first use, detects and programs the UART,
 * allocates and locks the four queue blocks, puts the port on its line's chain and enables the
 * UART's interrupts; the port is open before interrupts go on, so a cause already pending
 * raises its event at once and the handler may use the port. COMPortClose runs with interrupts
 * off until the port is closed. A failed COMInit leaves the library uninitialised, so a later
 * opening tries again. COMShutdown (also run at exit by COMExitHook) stops the tick timers and
 * closes every open port. */
int COMInit(void);
void COMShutdown(void);
void COMExitHook(void);
void COMPrintVersion(void);
int COMPortOpen(int nCOM, int nBauds, int nWordLen, int nParity, int nStopBits, int nUserValue,
                COMEventHandler EventHandler);
void COMPortClose(int nCOM);
void COMCloseAll(void);

/* The interrupt path: the 8259A routines, the service routine the stubs run for each port of
 * their line, and the chain operations that opening and closing use (with interrupts off).
 * COMChainInstall gives 1, or 0 when the IRQ manager refused the line's handler (the port is
 * then off the chain again). */
void PICMask(int nIRQ);
void PICUnmask(int nIRQ);
void PICEndOfInterrupt(int nIRQ);
void COMPortISR(COMPort* pCOM);
int COMChainInstall(int nCOM);
void COMChainRemove(int nCOM);
void COMChainUninstall(int nCOM);

/* Transfer on an open port. pStat gives or takes one COMStat per byte and may be null (the
 * status slots are skipped), except for COMWriteChar and COMWriteCharTimeOut in 9-bit mode.
 * Every queue access runs with interrupts off, unless the call comes from the port's own
 * event handler. The receive operations report a pending overflow first, once, and take
 * nothing in that call. The TimeOut forms wait (main flow only): nTimeOut is a positive number
 * of milliseconds or COM_NO_TIMEOUT; a write with a limit succeeds only once the transmitter
 * has taken everything queued. pWritten gets the count queued; pLeft the count not queued and
 * pRead the count taken, both only when the limit runs out. */
void COMStartTX(int nCOM);
int COMWriteChar(int nCOM, char nChar, const struct COMStat* pStat);
int COMWriteCharTimeOut(int nCOM, char nChar, const struct COMStat* pStat, int nTimeOut);
int COMWriteBuffer(int nCOM, const char* pBuf, const struct COMStat* pStat, int nSize,
                   int* pWritten);
int COMWriteBufferTimeOut(int nCOM, const char* pBuf, const struct COMStat* pStat, int nSize,
                          int* pLeft, int nTimeOut);
void COMClearTXQueue(int nCOM);
int COMTXQueueFree(int nCOM);
int COMTXQueueUsed(int nCOM);
int COMTXIdle(int nCOM);
int COMReadChar(int nCOM, char* pChar, struct COMStat* pStat);
int COMReadCharTimeOut(int nCOM, char* pChar, struct COMStat* pStat, int nTimeOut);
int COMReadBuffer(int nCOM, char* pBuf, struct COMStat* pStat, int nCount);
int COMReadBufferTimeOut(int nCOM, char* pBuf, struct COMStat* pStat, int nCount, int* pRead,
                         int nTimeOut);
int COMPeekChar(int nCOM, char* pChar, struct COMStat* pStat);
void COMClearRXQueue(int nCOM);
int COMRXQueueFree(int nCOM);
int COMRXQueueUsed(int nCOM);

/* Modem lines, events and settings. COMSetDTR and COMSetRTS change one MCR bit; called from
 * the main flow they hold interrupts off around the read-modify-write. The modem status
 * operations report nMSR as the last modem-status interrupt left it (no register is read). */
void COMSetDTR(int nCOM, int bOn);
void COMSetRTS(int nCOM, int bOn);
int COMGetModemStatus(int nCOM);
int COMGetCTS(int nCOM);
int COMGetDSR(int nCOM);
int COMGetRI(int nCOM);
int COMGetDCD(int nCOM);
void COMPrintStats(int nCOM);
void COMGetStats(int nCOM, int* pRXInts, int* pTXInts, int* pLineInts, int* pModemInts,
                 int* pISRCalls);
void COMSetEventHandler(int nCOM, COMEventHandler EventHandler);
void COMGetEventHandler(int nCOM, COMEventHandler* EventHandler);
void COMSetUserValue(int nCOM, int nUserValue);
int COMGetUserValue(int nCOM);
void COMSetRXQueueSize(int nCOM, int nRXQueueSize);
void COMSetTXQueueSize(int nCOM, int nTXQueueSize);
int COMGetRXQueueSize(int nCOM);
int COMGetTXQueueSize(int nCOM);

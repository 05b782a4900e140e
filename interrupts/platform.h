/* Platform services: everything the system asks of its platform, a 32-bit protected-mode PC
 * under a DPMI host. Port I/O, the CPU interrupt flag, low memory, selectors, the DPMI host's
 * vector, alias and lock services, the assertion report, and running a routine on a stack of
 * its own. These are the only routines of the system that reach the machine. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* I/O ports. PortIn gives 0 to 255. Both are safe at interrupt time. */
int PortIn(int nPort);
void PortOut(int nPort, int nValue);

/* Clear or set the CPU interrupt flag; each gives the previous flag, 0 or 1. */
int InterruptsOff(void);
int InterruptsOn(void);

/* Low memory (the first megabyte). */
void ReadLowMemory(unsigned long nAddress, int nCount, void* pBuffer);
int ReadLowByte(int nSegment, int nOffset);
int ReadLowWord(int nSegment, int nOffset);
unsigned long ReadLowDword(int nSegment, int nOffset);

/* The program's current code and data selectors. */
int GetCodeSelector(void);
int GetDataSelector(void);

/* Lock or unlock nSize bytes at pAddress, an address in the data (code) segment: the region
 * from the segment's base (DPMI 0006h) plus the address, by DPMI 0600h (0601h). 0, or -1 when
 * either host call fails. */
int LockData(const void* pAddress, unsigned long nSize);
int LockCode(const void* pAddress, unsigned long nSize);
int UnlockData(const void* pAddress, unsigned long nSize);
int UnlockCode(const void* pAddress, unsigned long nSize);

/* A table of regions to keep resident: nSize bytes at pAddress, in the code segment (bCode
 * LOCK_CODE) or the data segment (LOCK_DATA). LockRegions locks them in table order, with LockCode
 * or LockData, and stops at the first refusal: 0, or -1 with the regions before the refused one
 * left locked. */
struct LOCKREGION {
    const void* pAddress;
    unsigned long nSize;
    int bCode;
};
#define LOCK_DATA 0
#define LOCK_CODE 1
int LockRegions(const struct LOCKREGION* pRegions, int nRegions);

/* Protected-mode interrupt vectors (DPMI 0204h, 0205h). An offset is a host code address:
 * that of the interrupt routine, a function without arguments and result. 0 on success, -1 on
 * a host error. */
typedef void (*INTERRUPTROUTINE)(void);
int DPMIGetVector(int nVector, int* pSelector, uintptr_t* pOffset);
int DPMISetVector(int nVector, int nSelector, uintptr_t nOffset);

/* The data-segment alias made at start-up (DPMI 000Ah on the data selector), kept where the
 * IRQ wrappers can read it at interrupt time. Making it also locks the platform's own
 * interrupt-time services (port access, the interrupt flag, the interrupt stack switch, the
 * assertion report). 0 when either host call fails. */
int GetDataAlias(void);

/* Runs Handler on an interrupt stack and gives its result. *pEntry holds the stack's initial
 * stack pointer (the top of the usable stack); the caller has set the table entry to 0 before
 * the call and passes its address. On the new stack the routine pushes three words, the
 * interrupted stack segment (nStackSegment), the interrupted stack pointer and pEntry, calls
 * Handler, pops them, writes the present stack pointer (the initial one again) through the
 * popped entry address and switches back to the interrupted stack. nStackSize is the usable
 * size below the initial pointer, for the sanitizer's view of the stack. */
int RunOnInterruptStack(uintptr_t nStackPointer, uintptr_t* pEntry, uintptr_t nStackSegment,
                        size_t nStackSize, int (*Handler)(void));

/* Assertion report: writes "Assertion failed at %s line %d: %s\n" on standard error without
 * stdio (it must work inside an interrupt handler on a 4 KB stack), then raises the abort
 * signal. The platform's abort action reports the signal on standard error and ends the
 * program with exit status 255. */
void AssertionFailed(const char* pSource, int nLine, const char* pExpression);

/* Puts back at once what the platform holds of the host: DTR dropped and the device's own
 * settings restored on every host serial line. Async-signal-safe: for a stop signal's handler,
 * so that the host's devices are right even when the orderly release that follows is held up
 * by a wait the signal cannot interrupt. The release does the same again when it runs. */
void ReleaseHostLines(void);

/* The real-time signal the PC leaves to the program: the machine never sends, blocks or
 * handles it. The machine keeps it in one list with the real-time signals it uses itself. */
int ProgramSignal(void);

/* Powers on the PC the program runs on, as the program's start-up code prepares it from the
 * environment (PC_COM1 to PC_COM4, PC_TRACE): every variable is read and checked before
 * anything is opened, and a refusal leaves every host device as it was. The program calls it
 * once, after checking its own command line and before any other service. 0, or -1 with
 * *ppszReason pointing at the reason, such as "PC_COM1=bord: unknown line end 'bord' (...)"
 * (the platform's text, kept until the program ends). */
int PowerOnPC(const char** ppszReason);

/* Event lines: one line on standard error about an event a reader may look at later (a log
 * file made anew, the board silent or talking again), marked as every event line of the PC is:
 * with its syslog priority when standard error is the journal, with the local time otherwise.
 * The text is formatted as by printf; the line end is added. Not for the messages whose text
 * and stream the program's rules fix. */
#define EVENT_ERROR 3
#define EVENT_WARNING 4
#define EVENT_NOTICE 5
#define EVENT_INFO 6
void EventLine(int nPriority, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* The assertion of each source: SYSTEM_ASSERT("com", expression). */
#define SYSTEM_ASSERT(source, expression) \
    ((expression) ? (void)0 : AssertionFailed(source, __LINE__, #expression))

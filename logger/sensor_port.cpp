#include "logger/sensor_port.h"

#include <errno.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "interrupts/platform.h"
#include "logger/board.h"
#include "logger/metrics_feed.h"
#include "logger/notify.h"
#include "logger/readings.h"
#include "serial/com.h"

signed char nSelectedPort = 0;
char szLineBuffer[SENSOR_LINE_SIZE];
volatile sig_atomic_t nStopSignal = 0;
int bDTRRaised = 0;
unsigned long nOverflowReports = 0;

/* The board's line format. */
#define SENSOR_BAUDS 2400
#define SENSOR_WORD_LENGTH 8
#define SENSOR_PARITY 'N'
#define SENSOR_STOP_BITS 2

/* The monotonic clock the board's rules of time and the metrics' publishing run on. */
static int64_t NowNs(void) {
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (int64_t)Now.tv_sec * BOARD_NS_PER_SECOND + Now.tv_nsec;
}

const char* OpenFailureMessage(int nResult) {
    switch (nResult) {
        case COM_NO_UART:
            return "crv: COMPortOpen: No UART chip detected for that serial port\n";
        case COM_NO_MEMORY:
            return "crv: COMPortOpen: No memory to allocate receive buffer\n";
        case COM_INIT_FAILED:
            return "crv: COMPortOpen: Library setup failure\n";
        default:
            return "crv: COMPortOpen: unknown status\n";
    }
}

int PortArgumentValid(const char* pszPort) {
    long nPort = strtol(pszPort, NULL, 10);
    return nPort >= 1 && nPort <= SENSOR_MAX_PORT;
}

void OpenSensorPort(const char* pszPort) {
    int nResult;

    nSelectedPort = (signed char)(atoi(pszPort) - 1);
    nResult = COMPortOpen(nSelectedPort, SENSOR_BAUDS, SENSOR_WORD_LENGTH, SENSOR_PARITY,
                          SENSOR_STOP_BITS, 0, NULL);
    if (nResult == 0) {
        int nIRQ = 0;
        int nAddress = 0;
        COMSetDTR(nSelectedPort, 1);
        bDTRRaised = 1;
        COMGetHardware(nSelectedPort, &nIRQ, &nAddress);
        BOARDStart(nSelectedPort + 1, nAddress, nIRQ, NowNs());
        NotifyReady(nSelectedPort + 1);
        return;
    }
    fputs(OpenFailureMessage(nResult), stdout);
    exit(1);
}

void ReleaseSensorPort(void) {
    COMSetDTR(nSelectedPort, 0);
    bDTRRaised = 0;
}

/* The stop signal is held back: blocked and raised, so that it stays pending until the
 * machine's power-off at the very end of exit processing lets it through. */
static int bStopSignalHeld = 0;

static void HoldStopSignal(void) {
    sigset_t Held;

    if (nStopSignal == 0 || bStopSignalHeld) {
        return;
    }
    bStopSignalHeld = 1;
    sigemptyset(&Held);
    sigaddset(&Held, nStopSignal);
    sigprocmask(SIG_BLOCK, &Held, NULL);
    raise(nStopSignal);
}

/* An exit hook registered before the library's and the logger's own, so it runs after them:
 * whatever path exit was reached by while a stop signal was noted (the line loop, or a log
 * file write that the stop interrupted), the log file is closed while the kick still runs (a
 * descriptor left to the kernel to close as the process dies would wait on a stalled file
 * system with nothing to interrupt it), and the program dies of that signal. */
static void HoldNotedStopSignal(void) {
    if (nStopSignal != 0) {
        NotifyStopping(nStopSignal);
        CloseLogFile();
    }
    HoldStopSignal();
}

/* A stop signal was noted: close the log file (every record in it is flushed already) and
 * leave through exit, whose hooks release the port and the library. Output that cannot be
 * written now is given up. Should the held signal not end the program, the status says which
 * signal it was, as a shell reports it. */
static void EndOnStopSignal(void) {
    int nSignal = nStopSignal;

    NotifyStopping(nSignal);
    CloseLogFile();
    if (fflush(stdout) != 0) {
        __fpurge(stdout);
    }
    HoldStopSignal();
    exit(128 + nSignal);
}

char* ReadLine(char* pszBuffer, int nSize) {
    int nCount = 0;
    char* pWrite = pszBuffer;
    char ch = 0;

    for (;;) {
        int nResult;

        if (nStopSignal != 0) {
            EndOnStopSignal();
        }
        nResult = COMReadChar(nSelectedPort, &ch, NULL);
        if (nResult == COM_NO_DATA) {
            int64_t nNowNs = NowNs();
            BOARDWatch(nNowNs);
            PublishMetricsWhileWaiting(nNowNs);
            NotifyLoop();
            continue; /* nothing yet: poll again at once */
        }
        if (nResult == COM_OVERFLOW) {
            nOverflowReports++;
            printf("crv: COMReadChar: receive buffer overflow\n");
            continue;
        }
        BOARDCharacter();
        *pWrite++ = ch;
        nCount++;
        if (ch == '\n' || nCount == nSize - 1) {
            *pWrite = '\0';
            return pszBuffer;
        }
    }
}

char* TrimLine(char* pszLine) {
    size_t nLength = strlen(pszLine);

    while (nLength > 0 && (pszLine[nLength - 1] == '\r' || pszLine[nLength - 1] == '\n')) {
        pszLine[--nLength] = '\0';
    }
    while (*pszLine == '\r' || *pszLine == '\n') {
        pszLine++;
    }
    return pszLine;
}

void HandleNextLine(void) {
    char* pszLine = TrimLine(ReadLine(szLineBuffer, SENSOR_LINE_SIZE));
    int64_t nNowNs = NowNs();
    time_t nNow = time(NULL);
    struct tm* pLocal = localtime(&nNow);
    LOCALTIME Local;

    Local.nYear = pLocal->tm_year + 1900;
    Local.nYearDay = pLocal->tm_yday;
    Local.nHour = pLocal->tm_hour;
    Local.nMinute = pLocal->tm_min;
    Local.nSecond = pLocal->tm_sec;
    HandleLine(pszLine, nNow, &Local);
    BOARDLine(nNowNs, &Local);
    PublishLineMetrics(nNowNs);
    NotifyLoop();
    /* The rows end with "\r" and would wait in a line-buffered stdout until the next "\n":
     * show each one as soon as it is printed. */
    fflush(stdout);
}

/* The stop signals, and the kick that follows the first of them. The kick is the real-time
 * signal the PC leaves to the program, sent by a timer to the program's thread alone. */
static const int aStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
#define STOP_KICK_SIGNAL ProgramSignal()
static timer_t StopKickTimer;
static int bStopKickTimer = 0;

static void NoteStopSignal(int nSignal) {
    int nSavedErrno = errno;

    if (nStopSignal == 0) {
        nStopSignal = nSignal;
        bReadingsStopping = 1;
        ReleaseHostLines();
        if (bStopKickTimer) {
            struct itimerspec Period;
            memset(&Period, 0, sizeof Period);
            Period.it_value.tv_nsec = STOP_KICK_MS * 1000000L;
            Period.it_interval.tv_nsec = STOP_KICK_MS * 1000000L;
            timer_settime(StopKickTimer, 0, &Period, NULL);
        }
    }
    errno = nSavedErrno;
}

/* Does nothing: arriving is all the kick is for. */
static void TakeStopKick(int nSignal) {
    (void)nSignal;
}

void InstallStopSignals(void) {
    struct sigaction Action;
    struct sigevent Event;
    size_t i;

    /* Runs after the library's exit hook and the logger's, registered later. */
    atexit(HoldNotedStopSignal);

    memset(&Action, 0, sizeof Action);
    /* Every other signal waits while a handler runs on the alternate stack, so none lands on
     * that stack over it. No SA_RESTART: a wait the signal interrupts ends with EINTR. */
    sigfillset(&Action.sa_mask);
    Action.sa_flags = SA_ONSTACK;
    Action.sa_handler = TakeStopKick;
    sigaction(STOP_KICK_SIGNAL, &Action, NULL);
    Action.sa_handler = NoteStopSignal;
    for (i = 0; i < sizeof aStopSignals / sizeof aStopSignals[0]; i++) {
        sigaction(aStopSignals[i], &Action, NULL);
    }

    memset(&Event, 0, sizeof Event);
    Event.sigev_notify = SIGEV_THREAD_ID;
    Event.sigev_signo = STOP_KICK_SIGNAL;
    Event._sigev_un._tid = (pid_t)syscall(SYS_gettid); /* this C library names it no other way */
    bStopKickTimer = timer_create(CLOCK_MONOTONIC, &Event, &StopKickTimer) == 0;
}

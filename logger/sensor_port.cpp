#include "logger/sensor_port.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "logger/metrics_feed.h"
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

const char* OpenFailureMessage(int nResult) {
    switch (nResult) {
        case -1:
            return "crv: COMPortOpen: No UART chip detected for that serial port\n";
        case -2:
            return "crv: COMPortOpen: No memory to allocate receive buffer\n";
        case -7:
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
        COMSetDTR(nSelectedPort, 1);
        bDTRRaised = 1;
        return;
    }
    fputs(OpenFailureMessage(nResult), stdout);
    exit(1);
}

void ReleaseSensorPort(void) {
    COMSetDTR(nSelectedPort, 0);
    bDTRRaised = 0;
}

/* A stop signal was noted: leave through the exit path with the signal held back. The log
 * file is closed first (every record in it is flushed already); exit then runs the exit hooks,
 * which release the port and the library; the machine's power-off at the very end lets the
 * held signal through with its default action. Should the signal not end the program, the
 * status says which signal it was, as a shell reports it. */
static void EndOnStopSignal(void) {
    int nSignal = nStopSignal;
    sigset_t Held;

    InitReadings();
    fflush(stdout);
    sigemptyset(&Held);
    sigaddset(&Held, nSignal);
    sigprocmask(SIG_BLOCK, &Held, NULL);
    raise(nSignal);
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
        if (nResult == -4) {
            PublishMetricsWhileWaiting();
            continue; /* nothing yet: poll again at once */
        }
        if (nResult == -3) {
            nOverflowReports++;
            printf("crv: COMReadChar: receive buffer overflow\n");
            continue;
        }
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
    time_t nNow = time(NULL);
    struct tm* pLocal = localtime(&nNow);
    LOCALTIME Local;

    Local.nYear = pLocal->tm_year + 1900;
    Local.nYearDay = pLocal->tm_yday;
    Local.nHour = pLocal->tm_hour;
    Local.nMinute = pLocal->tm_min;
    Local.nSecond = pLocal->tm_sec;
    HandleLine(pszLine, nNow, &Local);
    PublishLineMetrics();
    /* The rows end with "\r" and would wait in a line-buffered stdout until the next "\n":
     * show each one as soon as it is printed. */
    fflush(stdout);
}

static void NoteStopSignal(int nSignal) {
    nStopSignal = nSignal;
}

void InstallStopSignals(void) {
    static const int aSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction Action;
    size_t i;

    memset(&Action, 0, sizeof Action);
    Action.sa_handler = NoteStopSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    for (i = 0; i < sizeof aSignals / sizeof aSignals[0]; i++) {
        sigaction(aSignals[i], &Action, NULL);
    }
}

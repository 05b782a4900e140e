#include "logger/notify.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "interrupts/platform.h"
#include "logger/readings.h"

#ifdef CORVANE_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
const int NOTIFY_PROTOCOL = 1;
#else
const int NOTIFY_PROTOCOL = 0;
#endif

#define NOTIFY_MESSAGE_SIZE 160 /* "WATCHDOG=1\nSTATUS=" and the longest status text */

static int64_t MonotonicNs(void) {
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (int64_t)Now.tv_sec * 1000000000LL + Now.tv_nsec;
}

NOTIFYCLOCK pNotifyClock = MonotonicNs;

#ifdef CORVANE_HAVE_LIBSYSTEMD

typedef struct {
    int bOn;               /* 1 while messages go to the service manager */
    int bStopping;         /* 1 once STOPPING=1 was sent */
    int nPort;             /* the port as the user names it: 1 = COM1 */
    int64_t nPingEveryNs;  /* half of WATCHDOG_USEC; 0: no watchdog */
    int64_t nNextPingNs;   /* clock time of the next WATCHDOG=1 */
    int64_t nNextStatusNs; /* clock time from which the next STATUS= may go */
    time_t nStatusReading; /* the last reading's time the last STATUS= told; 0: none yet */
} NOTIFYSTATE;

static NOTIFYSTATE Notify;

/* The calendar time of the latest reading of any sensor; 0 before the first. */
static time_t LastReading(void) {
    time_t nLast = 0;
    for (int i = 0; i < READINGS_SENSORS; i++) {
        if (ReadingCounts.anReadings[i] > 0 && ReadingCounts.anLastReading[i] > nLast) {
            nLast = ReadingCounts.anLastReading[i];
        }
    }
    return nLast;
}

/* Appends "STATUS=COMn: ..." for the reading time nLast (0: none yet) to pszMessage. */
static void AppendStatus(char* pszMessage, size_t nSize, time_t nLast) {
    size_t nUsed = strlen(pszMessage);
    if (nLast == 0) {
        snprintf(pszMessage + nUsed, nSize - nUsed, "STATUS=COM%d: awaiting data", Notify.nPort);
        return;
    }
    char szTime[48] = "";
    struct tm Local;
    if (localtime_r(&nLast, &Local) != NULL) {
        strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S %Z", &Local);
    }
    snprintf(pszMessage + nUsed, nSize - nUsed, "STATUS=COM%d: last reading %s", Notify.nPort,
             szTime);
}

/* Sends one message; the first that cannot be sent gives the warning and ends the protocol. */
static void Send(const char* pszMessage) {
    int nResult = sd_notify(0, pszMessage);
    if (nResult >= 0) {
        return;
    }
    const char* pszSocket = getenv("NOTIFY_SOCKET");
    EventLine(EVENT_WARNING, "NOTIFY_SOCKET=%s: %s; the service manager is told nothing more",
              pszSocket != NULL ? pszSocket : "", strerror(-nResult));
    Notify.bOn = 0;
}

void NotifyReady(int nPort) {
    const char* pszSocket = getenv("NOTIFY_SOCKET");
    if (pszSocket == NULL || pszSocket[0] == '\0') {
        return;
    }
    Notify.bOn = 1;
    Notify.nPort = nPort;

    uint64_t nWatchdogUs = 0;
    int nResult = sd_watchdog_enabled(0, &nWatchdogUs);
    if (nResult < 0) {
        const char* pszUsec = getenv("WATCHDOG_USEC");
        const char* pszPid = getenv("WATCHDOG_PID");
        EventLine(EVENT_WARNING, "WATCHDOG_USEC=%s WATCHDOG_PID=%s: %s; no watchdog pings",
                  pszUsec != NULL ? pszUsec : "", pszPid != NULL ? pszPid : "", strerror(-nResult));
    } else if (nResult > 0) {
        Notify.nPingEveryNs = (int64_t)(nWatchdogUs / 2 * 1000);
        if (Notify.nPingEveryNs <= 0) {
            Notify.nPingEveryNs = 1; /* a watchdog of 1 us: ping on every turn */
        }
    }

    int64_t nNow = pNotifyClock();
    Notify.nNextPingNs = nNow + Notify.nPingEveryNs;
    Notify.nNextStatusNs = nNow + NOTIFY_STATUS_EVERY_NS;
    Notify.nStatusReading = LastReading();
    char szMessage[NOTIFY_MESSAGE_SIZE] = "READY=1\n";
    AppendStatus(szMessage, sizeof szMessage, Notify.nStatusReading);
    Send(szMessage);
}

void NotifyLoop(void) {
    if (!Notify.bOn) {
        return;
    }
    int64_t nNow = pNotifyClock();
    int bPing = Notify.nPingEveryNs > 0 && nNow >= Notify.nNextPingNs;
    int bStatus = 0;
    time_t nLast = 0;
    if (nNow >= Notify.nNextStatusNs) {
        nLast = LastReading();
        bStatus = nLast != Notify.nStatusReading;
    }
    if (!bPing && !bStatus) {
        return;
    }
    char szMessage[NOTIFY_MESSAGE_SIZE] = "";
    if (bPing) {
        strcpy(szMessage, "WATCHDOG=1\n");
        Notify.nNextPingNs = nNow + Notify.nPingEveryNs;
    }
    if (bStatus) {
        AppendStatus(szMessage, sizeof szMessage, nLast);
        Notify.nStatusReading = nLast;
        Notify.nNextStatusNs = nNow + NOTIFY_STATUS_EVERY_NS;
    }
    Send(szMessage);
}

void NotifyStopping(int nSignal) {
    if (!Notify.bOn || Notify.bStopping) {
        return;
    }
    Notify.bStopping = 1;
    char szMessage[NOTIFY_MESSAGE_SIZE];
    snprintf(szMessage, sizeof szMessage, "STOPPING=1\nSTATUS=COM%d: stopping on SIG%s",
             Notify.nPort, sigabbrev_np(nSignal) != NULL ? sigabbrev_np(nSignal) : "?");
    Send(szMessage);
}

#else /* no libsystemd: the protocol is off */

void NotifyReady(int nPort) {
    (void)nPort;
    const char* pszSocket = getenv("NOTIFY_SOCKET");
    if (pszSocket != NULL && pszSocket[0] != '\0') {
        EventLine(EVENT_WARNING,
                  "NOTIFY_SOCKET=%s: crv was built without libsystemd; the service manager is "
                  "told nothing",
                  pszSocket);
    }
}

void NotifyLoop(void) {}

void NotifyStopping(int nSignal) {
    (void)nSignal;
}

#endif

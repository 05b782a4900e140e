/*
 * Gathers the logger's state into one snapshot and hands it to the metrics server. StartMetrics
 * has to succeed first: until it sets Feed.bOn, both publishing functions return at once. Both
 * lead to Publish, which builds the snapshot afresh and records its time in Feed, so a publish for
 * a line also puts off the next one made while waiting.
 */
#include "logger/metrics_feed.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "logger/board.h"
#include "logger/readings.h"
#include "logger/sensor_port.h"
#include "metrics/metrics.h"
#include "serial/com.h"

#define NS_PER_SECOND 1000000000LL
#define PUBLISH_EVERY_NS NS_PER_SECOND /* while waiting for data */

typedef struct {
    int bOn;                     /* 1 once the server runs */
    int64_t nLastPublishNs;      /* CLOCK_MONOTONIC time of the last publish */
    unsigned int anLastStats[5]; /* the port's counters at the last publish */
    uint64_t anStats[5];         /* the same counted on past a wrap of the int counters */
} FEEDSTATE;

static FEEDSTATE Feed;

// Runs as the exit hook, also on the exit(1) of a failed log write. The flag goes down first, so
// no publish follows the stop.
static void StopMetrics(void) {
    Feed.bOn = 0;
    METRICSStop();
}

int StartMetrics(const char* pszAddress, const char* pszVersion, char* pszMessage,
                 int nMessageSize) {
    struct timespec Now;
    METRICSINFO Info;
    char szReason[256];

    clock_gettime(CLOCK_REALTIME, &Now);
    Info.pszVersion = pszVersion;
    // Dividing as double keeps the fraction: 500000000 ns adds 0.5 s.
    Info.fStartTime = (double)Now.tv_sec + (double)Now.tv_nsec / NS_PER_SECOND;
    Info.pszLogPattern = pszFileNamePattern;
    int nResult = METRICSStart(pszAddress, &Info, szReason, (int)sizeof szReason);
    if (nResult != 0) {
        snprintf(pszMessage, (size_t)nMessageSize, "metrics address '%s': %s", pszAddress,
                 szReason);
        return nResult;
    }
    Feed.bOn = 1;
    // Registered only after a successful start, so a refused address leaves no hook behind.
    atexit(StopMetrics);
    return 0;
}

static void Publish(int64_t nNowNs) {
    METRICSSNAPSHOT Snapshot;
    int anStats[5];

    // Sensor entries past the smaller of the two array sizes stay zero.
    memset(&Snapshot, 0, sizeof Snapshot);
    for (int i = 0; i < METRICS_SENSORS && i < READINGS_SENSORS; i++) {
        const BOARDSENSOR* pBoard = &Board.aSensors[i];
        // PrintRow sets this before it uses up a showing, so it tells what the last row displayed.
        Snapshot.aSensors[i].bShown = ReadingCounts.abShown[i];
        Snapshot.aSensors[i].bFresh = pBoard->bFresh;
        Snapshot.aSensors[i].nDay = pBoard->nDay;
        Snapshot.aSensors[i].fDayMin = (double)pBoard->fDayMin;
        Snapshot.aSensors[i].fDayMax = (double)pBoard->fDayMax;
        Snapshot.aSensors[i].fValue = (double)Sensors[i].fValue;
        Snapshot.aSensors[i].nReadings = ReadingCounts.anReadings[i];
        Snapshot.aSensors[i].nLastReading = (int64_t)ReadingCounts.anLastReading[i];
    }
    Snapshot.nRecordsWritten = ReadingCounts.nRecords;
    Snapshot.nOverflowReports = nOverflowReports;
    Snapshot.nPort = nSelectedPort + 1;

    /* The library's counters are ints that add up for the whole run; counted on here as
     * unsigned differences, a wrap past INT_MAX does not make a counter go back. */
    COMGetStats(nSelectedPort, &anStats[0], &anStats[1], &anStats[2], &anStats[3], &anStats[4]);
    for (int i = 0; i < 5; i++) {
        // From 2147483647 to -2147483648 the unsigned difference is 1, so the 64-bit total grows
        // by 1. The first publish adds the whole count, as anLastStats starts at zero.
        Feed.anStats[i] += (unsigned int)anStats[i] - Feed.anLastStats[i];
        Feed.anLastStats[i] = (unsigned int)anStats[i];
    }
    Snapshot.nRXInts = Feed.anStats[0];
    Snapshot.nTXInts = Feed.anStats[1];
    Snapshot.nLineInts = Feed.anStats[2];
    Snapshot.nModemInts = Feed.anStats[3];
    Snapshot.nISRCalls = Feed.anStats[4];
    Snapshot.bDTR = bDTRRaised;

    Snapshot.bHaveLine = Board.bHaveLine;
    Snapshot.nLastLineNs = Board.nLastLineNs;
    Snapshot.nUpWindowNs = BOARDUpWindowNs();

    METRICSPublish(&Snapshot);
    Feed.nLastPublishNs = nNowNs;
}

void PublishLineMetrics(int64_t nNowNs) {
    if (!Feed.bOn) {
        return;
    }
    Publish(nNowNs);
}

void PublishMetricsWhileWaiting(int64_t nNowNs) {
    if (!Feed.bOn) {
        return;
    }
    // After a publish at 5.0 s, a call at 5.9 s does nothing and one at 6.0 s publishes.
    if (nNowNs - Feed.nLastPublishNs >= PUBLISH_EVERY_NS) {
        Publish(nNowNs);
    }
}

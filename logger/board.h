/* The board's state as the logger's line loop sees it: whether lines arrive (the board up or
 * silent), which sensors' values are current, today's extremes of each sensor, and the two
 * hints a person who was not watching needs: the board falling silent and talking again, and
 * nothing at all arriving after DTR was raised.
 *
 * The rules of time, on a monotonic clock that the caller reads and passes in (nanoseconds),
 * so that tests drive it:
 *   - the board is up while its last line is at most BOARD_UP_PERIODS reading periods old, and
 *     never less than BOARD_UP_WINDOW_MIN_NS; the reading period is the median of the last
 *     BOARD_PERIOD_SAMPLES gaps between lines (one long gap, a cable pulled for an hour, does
 *     not stretch it), BOARD_DEFAULT_PERIOD_NS until there is a gap;
 *   - once the board has sent a line, its falling silent is said once, and its next line once;
 *   - no character at all within BOARD_HINT_NS after DTR: one hint, never again.
 *
 * A sensor's value is current while the console table shows it and the sensor has read since
 * the board last fell silent: after a silence, a version line or another sensor's line brings
 * the board back, not the old values. The table and the log keep their own rules (show counts)
 * and are not changed by any of this.
 *
 * Everything here runs in the program's one thread. */
#pragma once

#include <stdint.h>

#include "logger/readings.h"

#define BOARD_NS_PER_SECOND 1000000000LL
#define BOARD_UP_PERIODS 3
#define BOARD_UP_WINDOW_MIN_NS (2 * BOARD_NS_PER_SECOND)
#define BOARD_PERIOD_SAMPLES 8
#define BOARD_DEFAULT_PERIOD_NS BOARD_NS_PER_SECOND
#define BOARD_HINT_NS (10 * BOARD_NS_PER_SECOND)

/* What is known of one sensor beyond the table. */
typedef struct {
    int bFresh;     /* 1 once it has read since the board last fell silent */
    uint64_t nSeen; /* ReadingCounts.anReadings as last looked at */
    int nDay;       /* year * 1000 + day of the year of fDayMin and fDayMax; 0 none */
    float fDayMin;  /* lowest and highest reading of that day */
    float fDayMax;
} BOARDSENSOR;

typedef struct {
    int nPort;                              /* as the user names it: 1 = COM1 */
    int nAddress;                           /* the UART's base port, for the hint */
    int nIRQ;                               /* its IRQ line */
    int bStarted;                           /* DTR has been raised */
    int64_t nDTRNs;                         /* when */
    int bHaveCharacter;                     /* a character has arrived */
    int bHinted;                            /* the no-data hint was given */
    int bHaveLine;                          /* a line has arrived */
    int64_t nLastLineNs;                    /* when the last one did */
    int bSilent;                            /* the board fell silent and has not spoken since */
    int64_t anGapsNs[BOARD_PERIOD_SAMPLES]; /* the last gaps between lines, a ring */
    int nGaps;                              /* gaps in the ring */
    int nNextGap;                           /* where the next one goes */
    BOARDSENSOR aSensors[READINGS_SENSORS];
} BOARDSTATE;

extern BOARDSTATE Board;

/* DTR has been raised on port nPort (1 = COM1) at base nAddress and line nIRQ, at nNowNs. */
void BOARDStart(int nPort, int nAddress, int nIRQ, int64_t nNowNs);

/* A character has arrived. */
void BOARDCharacter(void);

/* Looks at the time while nothing arrives (and before a line is taken): says the board silent,
 * once, when its last line is older than the window, and gives the no-data hint. */
void BOARDWatch(int64_t nNowNs);

/* A line arrived at nNowNs and HandleLine has taken it, at local time *pTime: the board is up,
 * says so when it was silent, and the sensors that read in it are current again. */
void BOARDLine(int64_t nNowNs, const LOCALTIME* pTime);

/* The board counts as up while its last line is at most this old. */
int64_t BOARDUpWindowNs(void);

/* 1 while the board is up at nNowNs. */
int BOARDIsUp(int64_t nNowNs);

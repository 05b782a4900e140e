/* The board's state: up or silent, current sensors, today's extremes, the hints. */
#include "logger/board.h"

#include <math.h>
#include <string.h>

#include "interrupts/platform.h"

// Keeps one shared record, Board, of when the board was last heard and which sensor values are
// current. The caller passes in every time, so nothing here reads a clock. BOARDLine first runs
// BOARDWatch, so a silence is judged by the old gaps, then stores the new gap and time and picks
// up sensors whose count in ReadingCounts has changed. The stored gaps in turn set the window that
// BOARDIsUp and BOARDWatch measure the last line's age against.
BOARDSTATE Board;

void BOARDStart(int nPort, int nAddress, int nIRQ, int64_t nNowNs) {
    Board.nPort = nPort;
    Board.nAddress = nAddress;
    Board.nIRQ = nIRQ;
    Board.bStarted = 1;
    Board.nDTRNs = nNowNs;
}

void BOARDCharacter(void) {
    Board.bHaveCharacter = 1;
}

/* The median of the gaps kept, or the default before the first gap. */
static int64_t ReadingPeriodNs(void) {
    // The ring fills from index 0, so the first n entries are the valid ones even before it is
    // full. With an even n the upper middle is taken: gaps of 1, 2, 3 and 10 s give 3 s.
    int64_t anSorted[BOARD_PERIOD_SAMPLES];
    int n = Board.nGaps;
    if (n == 0) {
        return BOARD_DEFAULT_PERIOD_NS;
    }
    memcpy(anSorted, Board.anGapsNs, sizeof anSorted);
    for (int i = 1; i < n; i++) { /* at most eight: insertion sort */
        int64_t nGap = anSorted[i];
        int j = i;
        for (; j > 0 && anSorted[j - 1] > nGap; j--) {
            anSorted[j] = anSorted[j - 1];
        }
        anSorted[j] = nGap;
    }
    return anSorted[n / 2];
}

int64_t BOARDUpWindowNs(void) {
    // A 1 s period gives 3 s; a 0.5 s period would give 1.5 s and is raised to 2 s.
    int64_t nWindow = BOARD_UP_PERIODS * ReadingPeriodNs();
    return nWindow > BOARD_UP_WINDOW_MIN_NS ? nWindow : BOARD_UP_WINDOW_MIN_NS;
}

int BOARDIsUp(int64_t nNowNs) {
    return Board.bHaveLine && nNowNs - Board.nLastLineNs <= BOARDUpWindowNs();
}

void BOARDWatch(int64_t nNowNs) {
    if (Board.bHaveLine && !Board.bSilent && !BOARDIsUp(nNowNs)) {
        Board.bSilent = 1;
        // Each sensor stays stale until its own count changes in BOARDLine.
        for (int i = 0; i < READINGS_SENSORS; i++) {
            Board.aSensors[i].bFresh = 0;
        }
        fflush(stdout); /* the row printed so far comes before the line */
        EventLine(EVENT_WARNING, "COM%d: no line for %lld s (board silent)", Board.nPort,
                  (long long)((nNowNs - Board.nLastLineNs) / BOARD_NS_PER_SECOND));
    }
    if (Board.bStarted && !Board.bHaveCharacter && !Board.bHinted &&
        nNowNs - Board.nDTRNs >= BOARD_HINT_NS) {
        Board.bHinted = 1;
        fflush(stdout);
        EventLine(EVENT_WARNING,
                  "COM%d (%Xh, IRQ %d): nothing received %lld s after DTR was raised; check the "
                  "board's power and cable, that it is on this port and the port on this IRQ, "
                  "and that it sends at 2400 bit/s, 8N2",
                  Board.nPort, (unsigned int)Board.nAddress, Board.nIRQ,
                  (long long)(BOARD_HINT_NS / BOARD_NS_PER_SECOND));
    }
}

void BOARDLine(int64_t nNowNs, const LOCALTIME* pTime) {
    BOARDWatch(nNowNs); /* a silence the loop had no time to notice, held up elsewhere */
    Board.bHaveCharacter = 1;
    if (Board.bHaveLine) {
        if (Board.bSilent) {
            fflush(stdout);
            EventLine(EVENT_NOTICE, "COM%d: a line again after %lld s (board back)", Board.nPort,
                      (long long)((nNowNs - Board.nLastLineNs) / BOARD_NS_PER_SECOND));
        }
        // Must come before nLastLineNs is overwritten below. A silence goes in as a gap too, and
        // the median absorbs it.
        Board.anGapsNs[Board.nNextGap] = nNowNs - Board.nLastLineNs;
        Board.nNextGap = (Board.nNextGap + 1) % BOARD_PERIOD_SAMPLES;
        if (Board.nGaps < BOARD_PERIOD_SAMPLES) {
            Board.nGaps++;
        }
    }
    Board.bSilent = 0;
    Board.bHaveLine = 1;
    Board.nLastLineNs = nNowNs;

    // Day 96 of 2001 gives 2001096; a day of the year stays below 1000, so two dates never share a
    // key.
    int nDay = pTime->nYear * 1000 + pTime->nYearDay;
    for (int i = 0; i < READINGS_SENSORS; i++) {
        BOARDSENSOR* p = &Board.aSensors[i];
        // An unchanged count means this line brought no reading for the sensor, so its freshness
        // and extremes stay as they were.
        if (ReadingCounts.anReadings[i] == p->nSeen) {
            continue;
        }
        p->nSeen = ReadingCounts.anReadings[i];
        p->bFresh = 1;
        float fValue = Sensors[i].fValue;
        if (!isfinite(fValue)) {
            continue; /* "nan" or "inf" scanned from a line: no extreme of the day */
        }
        if (p->nDay != nDay) {
            p->nDay = nDay;
            p->fDayMin = fValue;
            p->fDayMax = fValue;
        }
        p->fDayMin = fValue < p->fDayMin ? fValue : p->fDayMin;
        p->fDayMax = fValue > p->fDayMax ? fValue : p->fDayMax;
    }
}

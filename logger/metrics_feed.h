/* The logger's side of the metrics: it starts the metrics server when the command line asks
 * for it, and publishes a snapshot of the program's state to it from the program's own flow,
 * after every line and at least once a second while it waits for data. The server answers
 * scrapes on its own thread from the latest snapshot, so no client can hold the program up.
 *
 * A snapshot holds the sensors as the console table shows them, whether each is current and
 * its range of the day (logger/board.h), the reading and record counts of the line handling, the
 * receive overflow reports, the port's interrupt counters (COMGetStats), whether DTR is raised, and
 * when the board's last line came. */
#pragma once

#include <stdint.h>

/* Parses and opens the address ("[HOST:]PORT") and starts the server before the serial port is
 * opened; the server is stopped by an exit hook. Gives 0; or, with nothing left open, -1 when
 * the address is malformed and another negative number when it cannot be used, with a
 * message naming the address in pszMessage (nMessageSize bytes). */
int StartMetrics(const char* pszAddress, const char* pszVersion, char* pszMessage,
                 int nMessageSize);

/* A line has arrived and been handled at CLOCK_MONOTONIC time nNowNs: publishes at once. */
void PublishLineMetrics(int64_t nNowNs);

/* Called while waiting for data, at nNowNs: publishes when the last publish is a second old. */
void PublishMetricsWhileWaiting(int64_t nNowNs);

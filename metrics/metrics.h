/* The logger's metrics served over HTTP in the Prometheus text exposition format (0.0.4), for a
 * monitoring server that scrapes many loggers.
 *
 * The program's own flow stays one thread and never waits for a client: it publishes a
 * snapshot of what it has (METRICSPublish copies it under a lock held only for the copy), and
 * the HTTP server, on a thread of its own that runs the HTTP library's event loop, answers every
 * scrape from the latest snapshot. Nothing here calls the serial library or the modelled PC.
 *
 * What is served: GET (or HEAD) /metrics gives the exposition; /, /readings.json and
 * /plot.svg?day=YYYYDDD the live page (metrics/page.h); other paths 404, other methods 405.
 * Connections, the memory of one request and idle time are bounded (METRICS_MAX_CONNECTIONS,
 * METRICS_REQUEST_MEMORY, METRICS_IDLE_SECONDS, METRICS_HEAD_SECONDS). The server's thread starts
 * with every signal blocked and writes with MSG_NOSIGNAL, so the process's signal dispositions and
 * the delivery of its signals stay as they were: a client that goes away raises no SIGPIPE. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define METRICS_SENSORS 4 /* DS1 to DS4 */

/* Bounds of the server. A connection costs its request memory, about 1 kB besides and the
 * answer it is sending (a day's drawing is shared by every answer of it). At the limit the
 * server takes no more connections: the next ones wait in the kernel's queue of the listening
 * socket until one closes. A request head longer than the request memory allows gets 431 and
 * the connection is closed; so is one whose head is not complete in METRICS_HEAD_SECONDS (from
 * its opening or from its last answer), however steadily it trickles in. One client address
 * holds at most 1/METRICS_ADDRESS_SHARE of the connections; its further ones are closed at
 * once. */
#define METRICS_MAX_CONNECTIONS 512 /* open connections at once, if the descriptors allow */
#define METRICS_REQUEST_MEMORY 4096 /* bytes per connection: the request head and the answer's */
#define METRICS_IDLE_SECONDS 10     /* a connection silent this long is closed */
#define METRICS_HEAD_SECONDS 10     /* a request head takes at most this long */
#define METRICS_ADDRESS_SHARE 4     /* one address: at most a quarter of the connections */
#define METRICS_LISTEN_BACKLOG 128  /* connections waiting to be accepted */
/* Descriptors the connections never take: the logger's log file, the lock file beside it, the
 * page's read of a log file, the time zone's file, a host line opened again, the HTTP
 * library's epoll descriptor and the connection it accepts and refuses at a limit; with room
 * to spare. The connection limit is METRICS_MAX_CONNECTIONS, or less when the soft limit of
 * open files leaves less beside these and every descriptor open when the server starts. */
#define METRICS_RESERVED_DESCRIPTORS 16

/* Longest exposition: every family with every series, values at their widest. */
#define METRICS_TEXT_SIZE 8192
/* Longest address text as METRICSStart reports it: "[" IPv6 "]:" port. */
#define METRICS_ADDRESS_SIZE 64

/* One sensor as the logger last saw it. */
typedef struct {
    int bShown;           /* 1 while the console table shows the sensor's value */
    int bFresh;           /* 1 once it has read since the board last fell silent */
    double fValue;        /* that value, degrees Celsius */
    uint64_t nReadings;   /* reading lines taken for the sensor since the start */
    int64_t nLastReading; /* Unix time of the last of them; meaningful when nReadings > 0 */
    int nDay;             /* local day of fDayMin and fDayMax, year * 1000 + day; 0: none */
    double fDayMin;       /* that day's lowest and highest reading */
    double fDayMax;
} METRICSSENSOR;

/* Everything a scrape shows, as the program publishes it. The counters only grow. */
typedef struct {
    METRICSSENSOR aSensors[METRICS_SENSORS];
    uint64_t nRecordsWritten;  /* log records written */
    uint64_t nOverflowReports; /* receive overflows the serial library reported */
    int nPort;                 /* serial port as the user names it: 1 = COM1 */
    uint64_t nRXInts;          /* the port's interrupt causes serviced: received data */
    uint64_t nTXInts;          /* transmitter ready */
    uint64_t nLineInts;        /* line status */
    uint64_t nModemInts;       /* modem status */
    uint64_t nISRCalls;        /* calls of the port's interrupt service */
    int bDTR;                  /* 1 while the logger holds DTR raised */
    int bHaveLine;             /* 1 once a line has arrived from the board */
    int64_t nLastLineNs;       /* CLOCK_MONOTONIC time of the last line, nanoseconds */
    int64_t nUpWindowNs;       /* the board counts as up while its last line is this recent */
} METRICSSNAPSHOT;

/* 1 when a scrape at CLOCK_MONOTONIC time nNowNs counts the board as up. */
int METRICSBoardUp(const METRICSSNAPSHOT* pSnapshot, int64_t nNowNs);

/* 1 when sensor i's value is current at nNowNs: the console table shows it, the board is up,
 * and the sensor has read since the board last fell silent. */
int METRICSSensorCurrent(const METRICSSNAPSHOT* pSnapshot, int i, int64_t nNowNs);

/* Fixed facts of the run, given to METRICSStart. */
typedef struct {
    const char* pszVersion;    /* the program's version, for crv_build_info */
    double fStartTime;         /* Unix time the process started, seconds */
    const char* pszLogPattern; /* the log file name pattern, for the page's drawings; null: none */
} METRICSINFO;

/* Parses "[HOST:]PORT": PORT is 0 to 65535 (0: any free port); HOST is an IPv4 address, an
 * IPv6 address in brackets or a name, 127.0.0.1 when left out. Gives 1 and the socket address
 * (at most nAddressSize bytes, its length in *pnLength); else 0 with the reason in pszReason
 * (cut to nReasonSize bytes including the NUL). */
int METRICSParseAddress(const char* pszText, void* pAddress, int nAddressSize, int* pnLength,
                        char* pszReason, int nReasonSize);

/* Opens the address and starts the server: nothing is served until the first METRICSPublish
 * except an empty exposition. Gives 0, or when the address cannot be used no socket stays open
 * and the result is -1 (malformed: pszMessage says why), -2 (the system refused it: bind or
 * listen; pszMessage holds the system's error text) or -3 (the HTTP server could not start). */
int METRICSStart(const char* pszAddress, const METRICSINFO* pInfo, char* pszMessage,
                 int nMessageSize);

/* The address being served, as "HOST:PORT" with the port actually bound; empty when stopped. */
const char* METRICSAddress(void);

/* Replaces the snapshot that scrapes show. Does nothing while the server is stopped. */
void METRICSPublish(const METRICSSNAPSHOT* pSnapshot);

/* Stops the server: open connections are closed, the thread ends, the socket is closed. */
void METRICSStop(void);

/* Writes the exposition of *pSnapshot as a scrape at CLOCK_MONOTONIC time nNowNs shows it, NUL
 * ended, into pszText (nSize bytes; METRICS_TEXT_SIZE is always enough). Gives its length, or
 * -1 when it does not fit. */
int METRICSFormat(const METRICSSNAPSHOT* pSnapshot, const METRICSINFO* pInfo, int64_t nNowNs,
                  char* pszText, int nSize);

/* Writes a label value as the exposition format escapes it (backslash, double quote and line
 * feed) into pszOut (nSize bytes, NUL ended). Gives its length, or -1 when it does not fit. */
int METRICSEscapeLabel(const char* pszValue, char* pszOut, int nSize);

/* Inside the metrics module: the live page of the metrics server, for a person who looks at one
 * logger from a browser, and what every answer of the server carries.
 *
 *   /               the sensors' values as the console table shows them, each with the age of
 *                   its last reading and today's lowest and highest reading, greyed with "last
 *                   at HH:MM:SS" when not current (METRICSSensorCurrent: the board silent, or
 *                   not read since), the time of the last reading, whether the board is up,
 *                   today's curves and links to the pages of the last 31 days that have a log
 *                   file; a few lines of script keep it current from /readings.json once a
 *                   second, and without scripts it is a correct snapshot of its moment
 *   /readings.json  the same for the page's script: "sensors" the current values (null for
 *                   one that is not), "latest" each sensor's last reading and today's range
 *   /day?day=YYYYDDD
 *                   that day's page: its drawing, links to the nearest days before and after
 *                   that have a log file, and back to /
 *   /plot.svg?day=YYYYDDD
 *                   that day's log file drawn as crv-plot draws it (YYYY the year, DDD the day
 *                   of the year as in the log, 000 = 1 January); the name is made with the
 *                   logger's file name pattern from the two numbers, so a request never names a
 *                   file; anything else, or a day without a file, is 404. With size=narrow
 *                   besides, a drawing that a phone's width shows readably; with n=NUMBER,
 *                   which the page adds to have a browser fetch it anew, the same drawing
 *
 * Everything runs on the server's thread, reading only the snapshot the logger published and
 * the log files; drawings are kept per day until the day's file changes. */
#pragma once

#include <microhttpd.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "metrics/metrics.h"

/* The policy of answers other than the page: nothing may be loaded, from anywhere. */
#define METRICS_POLICY_NONE "default-src 'none'; frame-ancestors 'none'"

/* Queues an answer with the headers every answer of the server carries: its type, the
 * Content-Security-Policy pszPolicy, no content sniffing, no caching, Allow on 405, Retry-After
 * on 503, and on 400 the connection's close. */
enum MHD_Result MetricsReply(struct MHD_Connection* pConnection, unsigned int nStatus,
                             const char* pszType, const char* pBody, size_t nLength,
                             const char* pszPolicy);

/* MetricsReply with a body that is shared, not copied: the answer holds a reference to it until
 * it has gone out. */
enum MHD_Result MetricsReplyShared(struct MHD_Connection* pConnection, unsigned int nStatus,
                                   const char* pszType,
                                   const std::shared_ptr<const std::string>& pBody,
                                   const char* pszPolicy);

/* Calls pTake for each of the request's query arguments, decoded, with their lengths. Gives
 * their number. */
int MetricsQueryArguments(struct MHD_Connection* pConnection, MHD_KeyValueIteratorN pTake,
                          void* pContext);

/* Sets the log file name pattern the page finds the days' files with (copied); null or empty:
 * no log files. Called before the server's thread starts. */
void PageStart(const char* pszLogPattern);

/* Answers GET or HEAD of pszUrl other than /metrics from *pSnapshot, taken at CLOCK_MONOTONIC
 * time nNowNs: the page, its JSON, a day's drawing, or 404. */
enum MHD_Result PageAnswer(struct MHD_Connection* pConnection, const char* pszUrl,
                           const METRICSSNAPSHOT* pSnapshot, int64_t nNowNs);

/* Forgets the pattern and the drawings kept. Called once the server's thread has ended. */
void PageStop(void);

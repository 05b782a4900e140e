/* The text exposition of a snapshot: one "# HELP" and one "# TYPE" line per family, then its
 * series, names in base units with "_total" on counters. */
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "metrics/metrics.h"

/* Sensor names as the console table heads its columns. */
static const char* const aszSensorNames[METRICS_SENSORS] = {"DS1", "DS2", "DS3", "DS4"};

/* The text being written: appends stop at the end of the buffer and mark it full. */
typedef struct {
    // The caller's buffer; it is neither allocated nor freed here.
    char* pszText;
    int nSize;
    // Characters written so far without the NUL, so the next append starts on that NUL and
    // overwrites it.
    int nLength;
    // Once set it stays set and later appends do nothing, so METRICSFormat needs to test it only
    // once, at its end.
    int bFull;
} TEXT;

static void Append(TEXT* pText, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

static void Append(TEXT* pText, const char* pszFormat, ...) {
    if (pText->bFull) {
        return;
    }
    va_list Args;
    va_start(Args, pszFormat);
    // The room includes the byte for the NUL: with nSize 8192 and nLength 8190 it is 2, enough for
    // one more character.
    int nRoom = pText->nSize - pText->nLength;
    int n = vsnprintf(pText->pszText + pText->nLength, (size_t)nRoom, pszFormat, Args);
    va_end(Args);
    // vsnprintf gives the length it wanted, without the NUL, so n equal to nRoom already means a
    // cut. nLength then stays at the end of the last whole piece.
    if (n < 0 || n >= nRoom) {
        pText->bFull = 1;
        return;
    }
    pText->nLength += n;
}

/* Appends fixed text: the family heads are most of the exposition, and copying them is much
 * cheaper than formatting them. */
static void AppendText(TEXT* pText, const char* pszPart) {
    size_t nPart = strlen(pszPart);
    // The same limit as in Append, but tested beforehand, so a part that does not fit is not
    // copied even in part.
    if (pText->bFull || nPart >= (size_t)(pText->nSize - pText->nLength)) {
        pText->bFull = 1;
        return;
    }
    // The extra byte is the NUL, which keeps the text ended after each part.
    memcpy(pText->pszText + pText->nLength, pszPart, nPart + 1);
    pText->nLength += (int)nPart;
}

// The parts are copied, never used as a format, so a '%' in a help text would come out as it
// stands.
static void Family(TEXT* pText, const char* pszName, const char* pszType, const char* pszHelp) {
    const char* const apszParts[] = {"# HELP ", pszName, " ",     pszHelp, "\n# TYPE ",
                                     pszName,   " ",     pszType, "\n"};
    for (const char* pszPart : apszParts) {
        AppendText(pText, pszPart);
    }
}

/* Appends a sample's value as the format spells every double: NaN, +Inf and -Inf by those
 * names (printf's "-nan" and "inf" fail the whole scrape), other values with nDecimals
 * decimals. */
static void AppendValue(TEXT* pText, double fValue, int nDecimals) {
    if (isnan(fValue)) {
        AppendText(pText, "NaN");
    } else if (isinf(fValue)) {
        AppendText(pText, fValue > 0 ? "+Inf" : "-Inf");
    } else {
        Append(pText, "%.*f", nDecimals, fValue);
    }
}

// On -1 the output may hold a beginning without a NUL, so the caller must not use it;
// METRICSFormat puts "unknown" there instead.
int METRICSEscapeLabel(const char* pszValue, char* pszOut, int nSize) {
    int n = 0;
    for (const char* p = pszValue; *p != '\0'; p++) {
        const char* pszPut = *p == '\\' ? "\\\\" : *p == '"' ? "\\\"" : *p == '\n' ? "\\n" : NULL;
        int nPut = pszPut != NULL ? 2 : 1;
        // One byte stays free for the NUL. With nSize 4, "abc" fits, but a quote after "ab" needs
        // 2 + 2 bytes and gives -1.
        if (n + nPut >= nSize) {
            return -1;
        }
        if (pszPut != NULL) {
            memcpy(pszOut + n, pszPut, 2);
        } else {
            pszOut[n] = *p;
        }
        n += nPut;
    }
    // Reached only by an empty value with no room at all, since the loop keeps n below nSize.
    if (n >= nSize) {
        return -1;
    }
    pszOut[n] = '\0';
    return n;
}

int METRICSBoardUp(const METRICSSNAPSHOT* pSnapshot, int64_t nNowNs) {
    return pSnapshot->bHaveLine && nNowNs - pSnapshot->nLastLineNs <= pSnapshot->nUpWindowNs;
}

int METRICSSensorCurrent(const METRICSSNAPSHOT* pSnapshot, int i, int64_t nNowNs) {
    return pSnapshot->aSensors[i].bShown && pSnapshot->aSensors[i].bFresh &&
           METRICSBoardUp(pSnapshot, nNowNs);
}

int METRICSFormat(const METRICSSNAPSHOT* pSnapshot, const METRICSINFO* pInfo, int64_t nNowNs,
                  char* pszText, int nSize) {
    TEXT Text = {pszText, nSize, 0, 0};
    const METRICSSNAPSHOT* s = pSnapshot;
    char szVersion[128];
    char szPort[16];

    if (nSize <= 0) {
        return -1;
    }
    pszText[0] = '\0';
    if (METRICSEscapeLabel(pInfo->pszVersion, szVersion, (int)sizeof szVersion) < 0) {
        snprintf(szVersion, sizeof szVersion, "unknown");
    }
    snprintf(szPort, sizeof szPort, "COM%d", s->nPort);

    Family(&Text, "crv_build_info", "gauge", "The logger's version; always 1.");
    Append(&Text, "crv_build_info{version=\"%s\"} 1\n", szVersion);
    Family(&Text, "process_start_time_seconds", "gauge",
           "Unix time the logger started, in seconds.");
    AppendText(&Text, "process_start_time_seconds ");
    AppendValue(&Text, pInfo->fStartTime, 3);
    AppendText(&Text, "\n");

    /* A reading that is not a number (a board's printf of 0.0/0.0 sends "nan") is shown as
     * NaN while the table shows its cell: the sensor reports, but gives no temperature. */
    Family(&Text, "crv_temperature_celsius", "gauge",
           "Latest value of each sensor, present while it is current: the console table "
           "shows it, the board is up, and it has read since the board was last silent; NaN "
           "for a reading that is not a number.");
    for (int i = 0; i < METRICS_SENSORS; i++) {
        if (METRICSSensorCurrent(s, i, nNowNs)) {
            Append(&Text, "crv_temperature_celsius{sensor=\"%s\"} ", aszSensorNames[i]);
            AppendValue(&Text, s->aSensors[i].fValue, 2);
            AppendText(&Text, "\n");
        }
    }
    Family(&Text, "crv_reading_timestamp_seconds", "gauge",
           "Unix time of each sensor's last reading, in seconds.");
    for (int i = 0; i < METRICS_SENSORS; i++) {
        if (s->aSensors[i].nReadings > 0) {
            Append(&Text, "crv_reading_timestamp_seconds{sensor=\"%s\"} %" PRId64 "\n",
                   aszSensorNames[i], s->aSensors[i].nLastReading);
        }
    }
    Family(&Text, "crv_readings_total", "counter", "Reading lines taken for each sensor.");
    for (int i = 0; i < METRICS_SENSORS; i++) {
        Append(&Text, "crv_readings_total{sensor=\"%s\"} %" PRIu64 "\n", aszSensorNames[i],
               s->aSensors[i].nReadings);
    }

    Family(&Text, "crv_records_written_total", "counter", "Records written to the log files.");
    Append(&Text, "crv_records_written_total %" PRIu64 "\n", s->nRecordsWritten);
    Family(&Text, "crv_receive_overflows_total", "counter",
           "Receive overflows the serial library reported (received bytes were dropped).");
    Append(&Text, "crv_receive_overflows_total %" PRIu64 "\n", s->nOverflowReports);

    /* The serial library's own counters of the port, once the program has one open. */
    static const char* const aszCauses[] = {"receive", "transmit", "line_status", "modem_status"};
    const uint64_t anCauses[] = {s->nRXInts, s->nTXInts, s->nLineInts, s->nModemInts};
    Family(&Text, "crv_serial_interrupts_total", "counter",
           "Interrupt causes the serial library serviced on the port, by cause.");
    for (int i = 0; i < 4 && s->nPort > 0; i++) {
        Append(&Text, "crv_serial_interrupts_total{port=\"%s\",cause=\"%s\"} %" PRIu64 "\n", szPort,
               aszCauses[i], anCauses[i]);
    }
    Family(&Text, "crv_serial_isr_calls_total", "counter",
           "Calls of the serial library's interrupt service for the port.");
    if (s->nPort > 0) {
        Append(&Text, "crv_serial_isr_calls_total{port=\"%s\"} %" PRIu64 "\n", szPort,
               s->nISRCalls);
    }
    Family(&Text, "crv_serial_dtr", "gauge", "1 while the logger holds DTR raised on the port.");
    if (s->nPort > 0) {
        Append(&Text, "crv_serial_dtr{port=\"%s\"} %d\n", szPort, s->bDTR ? 1 : 0);
    }

    int bUp = METRICSBoardUp(s, nNowNs);
    Family(&Text, "crv_board_up", "gauge",
           "1 while lines arrive from the board (the last within a few reading periods).");
    Append(&Text, "crv_board_up %d\n", bUp);

    return Text.bFull ? -1 : Text.nLength;
}

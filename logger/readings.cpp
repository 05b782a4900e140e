/* The logger's line handling: readings, the console table and the daily log files.
 *
 * The program never calls setlocale, so it runs in the "C" locale for its whole life: "%f"
 * scans and "%.2f" / "%6.2f" print a decimal point, whatever the user's environment says. The
 * log files are read by other programs that expect exactly that, so keep it so. */
#include "logger/readings.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

SENSOR Sensors[READINGS_SENSORS];
LOGSTATE LogState;
READINGCOUNTS ReadingCounts;

const char* pszTableIndent = "           ";
int nRecordingInterval = 30;
const char* pszFileNamePattern = "%4.4d%3.3d.log";

/* Lines of up to this many characters carry the value at index 2; longer ones carry eleven
 * characters of their own at indexes 2 to 12 and the value at index 13. */
#define SHORT_LINE_LENGTH 10
#define SHORT_VALUE_INDEX 2
#define LONG_VALUE_INDEX 13

/* With a recording interval of this many seconds or more, the file is closed after every
 * record, so that at most one record is lost to a crash and other programs can take the file. */
#define CLOSE_AFTER_RECORD_INTERVAL 60

/* Reports a failed operation on the log file the way the standard error report for a name does,
 * and ends the program with exit status 1. nError is errno as the failing call left it. */
[[noreturn]] static void LogFileFailed(const char* pszName, int nError) {
    fflush(stdout); /* the row printed so far comes before the message */
    fprintf(stderr, "%s: %s\n", pszName, strerror(nError));
    exit(1);
}

void InitReadings(void) {
    for (int i = 0; i < READINGS_SENSORS; i++) {
        Sensors[i].fValue = 0.0f;
        Sensors[i].nShowCount = 0;
    }
    if (LogState.pFile != nullptr) {
        fclose(LogState.pFile);
    }
    LogState.bHaveInterval = 0;
    LogState.nPrevInterval = 0;
    LogState.pFile = nullptr;
    LogState.szFileName[0] = '\0';
}

/* Skips a width or precision; sets *pbTooLong when it is over the longest name. */
static const char* SkipDigits(const char* p, int* pbTooLong) {
    long nNumber = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (nNumber <= READINGS_NAME_LENGTH) {
            nNumber = nNumber * 10 + (*p - '0');
        }
    }
    if (nNumber > READINGS_NAME_LENGTH) {
        *pbTooLong = 1;
    }
    return p;
}

/* Gives 1 when pszPattern can be used, else 0 with the reason in szReason. */
static int PatternUsable(const char* pszPattern, char* szReason, size_t nReasonSize) {
    static const char szTooLong[] = "a name made from it can be longer than 255 characters";
    int nConversions = 0;
    for (const char* p = pszPattern; *p != '\0'; p++) {
        if (*p != '%') {
            continue;
        }
        const char* pStart = p++;
        if (*p == '%') {
            continue;
        }
        while (*p != '\0' && strchr("-+ #0", *p) != nullptr) {
            p++;
        }
        /* A width or precision beyond the name length can never fit; refusing it here also
         * keeps huge numbers away from the formatter. */
        int bTooLong = 0;
        p = SkipDigits(p, &bTooLong);
        if (*p == '.') {
            p = SkipDigits(p + 1, &bTooLong);
        }
        if (bTooLong) {
            snprintf(szReason, nReasonSize, "%s", szTooLong);
            return 0;
        }
        if (*p == '\0') {
            snprintf(szReason, nReasonSize, "it ends inside the conversion \"%s\"", pStart);
            return 0;
        }
        /* Only conversions that take one int as it is: no '*' (it takes an argument of its
         * own), no length modifier (the arguments are plain ints), no "n$" argument position. */
        if (strchr("diouxX", *p) == nullptr) {
            snprintf(szReason, nReasonSize, "\"%.*s\" is not an integer conversion",
                     (int)(p - pStart + 1), pStart);
            return 0;
        }
        nConversions++;
    }
    if (nConversions != 2) {
        snprintf(szReason, nReasonSize,
                 "it holds %d integer conversion%s, not two (year, day of the year)", nConversions,
                 nConversions == 1 ? "" : "s");
        return 0;
    }
    /* Each conversion's expansion is longest for the int value with the most digits in its
     * base, with a sign for the signed ones: INT_MIN for d and i, -1 (all bits set) for o, u, x
     * and X. INT_MAX is tried as well, for a '+' or ' ' flag. */
    static const int anExtremes[] = {INT_MIN, -1, INT_MAX};
    for (int nYear : anExtremes) {
        for (int nDay : anExtremes) {
            int nLength = snprintf(nullptr, 0, pszPattern, nYear, nDay);
            if (nLength < 0 || nLength > READINGS_NAME_LENGTH) {
                snprintf(szReason, nReasonSize, "%s", szTooLong);
                return 0;
            }
        }
    }
    return 1;
}

int CheckPattern(const char* pszPattern, char* pszMessage, int nMessageSize) {
    char szReason[128];
    if (pszPattern == nullptr) {
        pszPattern = "(none)";
        snprintf(szReason, sizeof szReason, "no pattern given");
    } else if (PatternUsable(pszPattern, szReason, sizeof szReason)) {
        return 1;
    }
    if (pszMessage != nullptr && nMessageSize > 0) {
        snprintf(pszMessage, (size_t)nMessageSize, "File name pattern \"%s\" refused: %s",
                 pszPattern, szReason);
    }
    return 0;
}

void WriteRecord(const LOCALTIME* pTime) {
    char szName[READINGS_NAME_LENGTH + 1];
    int nLength =
        snprintf(szName, sizeof szName, pszFileNamePattern, pTime->nYear, pTime->nYearDay);
    if (nLength < 0 || nLength > READINGS_NAME_LENGTH) {
        /* CheckPattern refuses such patterns; never open a name that was cut short. */
        LogFileFailed(szName, ENAMETOOLONG);
    }

    if (LogState.pFile != nullptr && strcmp(LogState.szFileName, szName) != 0) {
        FILE* pOld = LogState.pFile;
        LogState.pFile = nullptr;
        if (fclose(pOld) != 0) {
            LogFileFailed(LogState.szFileName, errno);
        }
    }
    if (LogState.pFile == nullptr) {
        /* Binary append: the record carries its own "\r\n", and existing content is kept. */
        LogState.pFile = fopen(szName, "ab");
        if (LogState.pFile == nullptr) {
            LogFileFailed(szName, errno);
        }
        memcpy(LogState.szFileName, szName, (size_t)nLength + 1);
    }

    FILE* pFile = LogState.pFile;
    int bFailed = fprintf(pFile, "%04d,%03d,%02d,%02d,%02d", pTime->nYear, pTime->nYearDay,
                          pTime->nHour, pTime->nMinute, pTime->nSecond) < 0;
    for (int i = 0; i < READINGS_SENSORS && !bFailed; i++) {
        if (Sensors[i].nShowCount != 0) {
            bFailed = fprintf(pFile, ",%.2f", (double)Sensors[i].fValue) < 0;
        } else {
            bFailed = fputc(',', pFile) == EOF;
        }
    }
    if (!bFailed) {
        bFailed = fputs("\r\n", pFile) == EOF;
    }
    /* A full disk or an I/O error shows at the latest when the record is flushed; a record
     * that cannot be kept ends the program rather than being lost without a word. */
    if (bFailed || fflush(pFile) != 0) {
        LogFileFailed(LogState.szFileName, errno);
    }

    if (nRecordingInterval >= CLOSE_AFTER_RECORD_INTERVAL) {
        LogState.pFile = nullptr;
        if (fclose(pFile) != 0) {
            LogFileFailed(LogState.szFileName, errno);
        }
    }
}

/* The value text of a reading line of nLength characters: from index 2 on for short lines,
 * from index 13 on for long ones; empty when the line ends before that index. */
static const char* ValueText(const char* pszLine, size_t nLength) {
    size_t nIndex = nLength > SHORT_LINE_LENGTH ? LONG_VALUE_INDEX : SHORT_VALUE_INDEX;
    return nIndex <= nLength ? pszLine + nIndex : "";
}

static void PrintHeader(void) {
    const char* s = pszTableIndent;
    printf(
        "%s+-------------------+--------+--------+--------+--------+\n"
        "%s| Year-Day Time     |   DS1  |   DS2  |   DS3  |   DS4  |\n"
        "%s+-------------------+--------+--------+--------+--------+\n",
        s, s, s);
}

/* Prints the table row for *pTime and uses up one showing of every current sensor. */
static void PrintRow(const LOCALTIME* pTime) {
    printf("%s| %04d-%03d %02d:%02d:%02d |", pszTableIndent, pTime->nYear, pTime->nYearDay,
           pTime->nHour, pTime->nMinute, pTime->nSecond);
    for (int i = 0; i < READINGS_SENSORS; i++) {
        ReadingCounts.abShown[i] = Sensors[i].nShowCount != 0;
        if (Sensors[i].nShowCount != 0) {
            printf(" %6.2f |", (double)Sensors[i].fValue);
            Sensors[i].nShowCount--;
        } else {
            fputs("        |", stdout);
        }
    }
    fputs("\r", stdout);
}

void HandleLine(const char* pszLine, time_t nCalendarTime, const LOCALTIME* pTime) {
    size_t nLength = strlen(pszLine);

    if (pszLine[0] == 'R') {
        printf("Microcontroller reports version %s\n\n", nLength > 2 ? pszLine + 2 : "");
        PrintHeader();
        fflush(stdout);
        return;
    }
    if (pszLine[0] < '0' || pszLine[0] > '9') {
        return;
    }
    /* strtol saturates on a run of digits too long for a long, which is out of range anyway. */
    long nSensor = strtol(pszLine, nullptr, 10) - 1;
    if (nSensor < 0 || nSensor >= READINGS_SENSORS || pszLine[1] != ' ') {
        return;
    }
    /* "%f" in the "C" locale: leading white space skipped, text after the number ignored. A
     * line with no number at its value position is not a reading: it changes nothing. */
    float fValue;
    if (sscanf(ValueText(pszLine, nLength), "%f", &fValue) != 1) {
        return;
    }
    Sensors[nSensor].fValue = fValue;
    Sensors[nSensor].nShowCount = READINGS_SHOW_ROWS;
    ReadingCounts.anReadings[nSensor]++;
    ReadingCounts.anLastReading[nSensor] = nCalendarTime;

    PrintRow(pTime);
    /* The row is ended by "\r" only; flush it so that it shows at once (and before any error
     * message on standard error). */
    fflush(stdout);

    uint32_t nInterval = (uint32_t)nCalendarTime / (uint32_t)nRecordingInterval;
    if (LogState.bHaveInterval && LogState.nPrevInterval == nInterval) {
        return; /* the next row overwrites this one */
    }
    LogState.bHaveInterval = 1;
    LogState.nPrevInterval = nInterval;
    WriteRecord(pTime);
    ReadingCounts.nRecords++;
    fputs("\n", stdout);
    fflush(stdout);
}

/* The logger's line handling: readings, the console table and the daily log files.
 *
 * The program never calls setlocale, so it runs in the "C" locale for its whole life: "%f"
 * scans and "%.2f" / "%6.2f" print a decimal point, whatever the user's environment says. The
 * log files are read by other programs that expect exactly that, so keep it so. */
#include "logger/readings.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupts/platform.h"
#include "logger/log_lock.h"

SENSOR Sensors[READINGS_SENSORS];
LOGSTATE LogState;
READINGCOUNTS ReadingCounts;
volatile sig_atomic_t bReadingsStopping = 0;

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

/* The reason, beside the errno values, for refusing a log file name: it names a FIFO, a device,
 * a socket, anything but a regular file (or a directory, which the open itself refuses). */
#define LOG_NOT_REGULAR -1

/* Reports a failed operation on the log file the way the standard error report for a name does,
 * and ends the program with exit status 1. nError is errno as the failing call left it, or
 * LOG_NOT_REGULAR. */
[[noreturn]] static void LogFileFailed(const char* pszName, int nError) {
    fflush(stdout); /* the row printed so far comes before the message */
    fprintf(stderr, "%s: %s\n", pszName,
            nError == LOG_NOT_REGULAR ? "not a regular file" : strerror(nError));
    exit(1);
}

/* The file is another logger's: says so and ends the program as a failed open does. */
static void TakeLogLock(const char* pszName) {
    char szMessage[READINGS_NAME_LENGTH + 64];
    if (LOGLOCKTake(pszName, szMessage, (int)sizeof szMessage) != 0) {
        fflush(stdout);
        fprintf(stderr, "%s\n", szMessage);
        exit(1);
    }
}

void InitReadings(void) {
    for (int i = 0; i < READINGS_SENSORS; i++) {
        Sensors[i].fValue = 0.0f;
        Sensors[i].nShowCount = 0;
    }
    LogState.bHaveInterval = 0;
    LogState.nPrevInterval = 0;
}

void CloseLogFile(void) {
    if (LogState.pFile != nullptr) {
        fclose(LogState.pFile);
    }
    LogState.pFile = nullptr;
    LogState.szFileName[0] = '\0';
    LOGLOCKRelease();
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

/* Room for the longest record: five ints of up to 11 characters, four values of up to 42
 * ("%.2f" of the largest float), the commas, the line end and a line end put before it. */
#define RECORD_SIZE 320

/* The text that puts the next record on a line of its own in an existing file: nothing when the
 * file is empty or ends with CR LF, LF after a lone CR, else CR LF. A file cut by a crash or a
 * power loss ends in the middle of a record, and the next record must not be glued to it. A
 * file that cannot be read here is taken as whole. */
static const char* LineStartFor(const char* pszName) {
    int nFd = open(pszName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (nFd < 0) {
        return "";
    }
    const char* pszStart = "";
    struct stat Status;
    char acTail[2];
    if (fstat(nFd, &Status) == 0 && S_ISREG(Status.st_mode) && Status.st_size > 0) {
        off_t nTail = Status.st_size >= 2 ? 2 : 1;
        if (pread(nFd, acTail, (size_t)nTail, Status.st_size - nTail) == nTail) {
            if (acTail[nTail - 1] == '\r') {
                pszStart = "\n";
            } else if (nTail < 2 || acTail[0] != '\r' || acTail[1] != '\n') {
                pszStart = "\r\n";
            }
        }
    }
    close(nFd);
    return pszStart;
}

/* Opens the log file pszName for appending, created when missing; gives the file, or null with
 * errno or LOG_NOT_REGULAR in *pnError. Only a regular file is taken: a FIFO would block the
 * open until some reader came (and the next record would then end the program with SIGPIPE
 * once that reader left), and a device (a link to /dev/null) would swallow every record. What
 * the name is, is looked at before it is opened, so no FIFO or device is ever opened through
 * it; the open itself never blocks and never takes a terminal, for a name replaced in between,
 * and what it opened is looked at again. */
static FILE* OpenLogFile(const char* pszName, int* pnError) {
    struct stat Status;
    if (stat(pszName, &Status) == 0 && !S_ISREG(Status.st_mode) && !S_ISDIR(Status.st_mode)) {
        *pnError = LOG_NOT_REGULAR;
        return nullptr;
    }
    int nFd =
        open(pszName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (nFd < 0) {
        *pnError = errno;
        return nullptr;
    }
    FILE* pFile = nullptr;
    if (fstat(nFd, &Status) != 0) {
        *pnError = errno;
    } else if (!S_ISREG(Status.st_mode)) {
        *pnError = LOG_NOT_REGULAR;
    } else if (fcntl(nFd, F_SETFL, O_APPEND) != 0 || /* writes block as on any file */
               (pFile = fdopen(nFd, "ab")) == nullptr) {
        *pnError = errno;
    }
    if (pFile == nullptr) {
        close(nFd);
    }
    return pFile;
}

/* Appends nLength bytes to the open log file in whole or not at all: a write that fails part
 * way (a full disk) is cut back to the size the file had before, so the file never ends in a
 * fragment of a record. Gives 0, or errno of the failing write. */
static int AppendWhole(FILE* pFile, const char* pText, size_t nLength) {
    int nFd = fileno(pFile);
    struct stat Status;
    if (fstat(nFd, &Status) != 0) {
        return errno;
    }
    size_t nDone = 0;
    while (nDone < nLength) {
        ssize_t nWritten = write(nFd, pText + nDone, nLength - nDone);
        if (nWritten < 0 && errno == EINTR && !bReadingsStopping) {
            continue;
        }
        if (nWritten <= 0) {
            int nError = nWritten < 0 ? errno : EIO;
            /* Cut back what went out of this record; should that fail too, the write's error
             * is still the one reported. */
            if (nDone > 0) {
                int nIgnored = ftruncate(nFd, Status.st_size);
                (void)nIgnored;
            }
            return nError;
        }
        nDone += (size_t)nWritten;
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
    /* A file deleted while it is open would swallow every record until it is closed: notice it
     * (no name links to it any more) and go on in a new file of the day's name. */
    struct stat Status;
    if (LogState.pFile != nullptr && fstat(fileno(LogState.pFile), &Status) == 0 &&
        Status.st_nlink == 0) {
        fflush(stdout);
        EventLine(EVENT_WARNING,
                  "%s: deleted while in use; records go on in a new file of that name",
                  LogState.szFileName);
        fclose(LogState.pFile);
        LogState.pFile = nullptr;
    }
    const char* pszLineStart = "";
    if (LogState.pFile == nullptr) {
        TakeLogLock(szName);
        /* Binary append: the record carries its own "\r\n", and existing content is kept. */
        int nOpenError = 0;
        LogState.pFile = OpenLogFile(szName, &nOpenError);
        if (LogState.pFile == nullptr) {
            LogFileFailed(szName, nOpenError);
        }
        memcpy(LogState.szFileName, szName, (size_t)nLength + 1);
        pszLineStart = LineStartFor(szName);
    }

    /* The record is made whole first and goes to the file in one piece, past stdio's buffer,
     * so that a failure cannot leave part of it behind to be written later. */
    char szRecord[RECORD_SIZE];
    int nUsed =
        snprintf(szRecord, sizeof szRecord, "%s%04d,%03d,%02d,%02d,%02d", pszLineStart,
                 pTime->nYear, pTime->nYearDay, pTime->nHour, pTime->nMinute, pTime->nSecond);
    for (int i = 0; i < READINGS_SENSORS; i++) {
        if (Sensors[i].nShowCount != 0) {
            nUsed += snprintf(szRecord + nUsed, sizeof szRecord - (size_t)nUsed, ",%.2f",
                              (double)Sensors[i].fValue);
        } else {
            szRecord[nUsed++] = ',';
        }
    }
    szRecord[nUsed++] = '\r';
    szRecord[nUsed++] = '\n';
    /* A full disk or an I/O error ends the program rather than losing records without a word;
     * the file keeps only whole records. */
    int nError = AppendWhole(LogState.pFile, szRecord, (size_t)nUsed);
    if (nError != 0) {
        LogFileFailed(LogState.szFileName, nError);
    }

    if (nRecordingInterval >= CLOSE_AFTER_RECORD_INTERVAL) {
        FILE* pFile = LogState.pFile;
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

/* The length of the well-formed UTF-8 sequence at p (2 to 4 bytes, no overlong form, no
 * surrogate, at most U+10FFFF) with its code point in *pnCode; 0 when there is none there. */
static int Utf8Sequence(const unsigned char* p, unsigned* pnCode) {
    static const unsigned anLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    int nLength;
    unsigned nCode;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        nLength = 2;
        nCode = p[0] & 0x1Fu;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        nLength = 3;
        nCode = p[0] & 0x0Fu;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        nLength = 4;
        nCode = p[0] & 0x07u;
    } else {
        return 0;
    }
    for (int i = 1; i < nLength; i++) {
        if ((p[i] & 0xC0) != 0x80) { /* the NUL at the end stops it too */
            return 0;
        }
        nCode = (nCode << 6) | (p[i] & 0x3Fu);
    }
    if (nCode < anLeast[nLength] || (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF) {
        return 0;
    }
    *pnCode = nCode;
    return nLength;
}

/* Prints text the board sent, which goes to the operator's terminal: a control character in it
 * would be obeyed there (an escape sequence can retitle the window, clear the screen, write the
 * clipboard; a carriage return overwrites the line). Printable ASCII and well-formed UTF-8 of
 * printable characters go out as they came; each control character (C0, DEL, C1 in UTF-8) and
 * each byte that is not part of well-formed UTF-8 (a raw C1 control to an 8-bit terminal)
 * shows as one '?'. */
static void PrintBoardText(const char* pszText) {
    const unsigned char* p = (const unsigned char*)pszText;
    while (*p != '\0') {
        unsigned nCode = 0;
        int nLength = *p >= 0x20 && *p < 0x7F ? 1 : *p >= 0x80 ? Utf8Sequence(p, &nCode) : 0;
        if (nLength > 1 && nCode > 0x9F) {
            fwrite(p, 1, (size_t)nLength, stdout);
        } else if (nLength == 1) {
            putchar(*p);
        } else {
            putchar('?');
        }
        p += nLength > 0 ? nLength : 1;
    }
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
        fputs("Microcontroller reports version ", stdout);
        PrintBoardText(nLength > 2 ? pszLine + 2 : "");
        fputs("\n\n", stdout);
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

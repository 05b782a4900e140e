/* The logger's line handling: the board's version and reading lines, the four-sensor console
 * table and the daily log files.
 *
 * The main program sets the three settings below once before the first line, checks the file
 * name pattern with CheckPattern, and then calls HandleLine for every trimmed line with the time
 * at which the line was complete. Everything here runs in the program's one thread. */
#pragma once

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#define READINGS_SENSORS 4       /* DS1 to DS4 */
#define READINGS_SHOW_ROWS 5     /* table rows in which one reading is shown */
#define READINGS_NAME_LENGTH 255 /* longest log file name, in characters */

/* One sensor, DS1 to DS4 at index 0 to 3. */
typedef struct {
    float fValue;   /* last value read; 0.0 until the sensor reports */
    int nShowCount; /* further table rows that show fValue; 0 = no current value */
} SENSOR;

/* The log file that records are appended to. */
typedef struct {
    int bHaveInterval;                         /* 1 once a record has been written */
    uint32_t nPrevInterval;                    /* interval number of the last record */
    FILE* pFile;                               /* open log file, or null */
    char szFileName[READINGS_NAME_LENGTH + 1]; /* name of pFile while it is open */
} LOGSTATE;

/* Local time of a line, as the main program takes it from the clock. */
typedef struct {
    int nYear;    /* for example 2001 */
    int nYearDay; /* day of the year, 0 = 1 January */
    int nHour;    /* 0 to 23 */
    int nMinute;  /* 0 to 59 */
    int nSecond;  /* 0 to 60 */
} LOCALTIME;

/* What the line handling has done since the program started, for watching it from outside
 * (the metrics). Only ever counts up; InitReadings leaves it alone. */
typedef struct {
    uint64_t anReadings[READINGS_SENSORS];  /* reading lines taken, per sensor */
    time_t anLastReading[READINGS_SENSORS]; /* calendar time of the last of them */
    int abShown[READINGS_SENSORS];          /* 1 when the last table row showed the value */
    uint64_t nRecords;                      /* records written to the log files */
} READINGCOUNTS;

extern SENSOR Sensors[READINGS_SENSORS];
extern LOGSTATE LogState;
extern READINGCOUNTS ReadingCounts;
/* Set by the main program's stop signal handler: a log write that a signal interrupts is then
 * given up (the record is not kept, as on any failed write) instead of being tried again. */
extern volatile sig_atomic_t bReadingsStopping;

/* Settings, fixed for the run once the main program has set them. The defaults are the
 * program's own: 11 blanks, 30 seconds, "%4.4d%3.3d.log". nRecordingInterval must be 1 or more
 * (0 would divide by zero); pszFileNamePattern must have passed CheckPattern. */
extern const char* pszTableIndent;     /* printed at the start of every table line */
extern int nRecordingInterval;         /* seconds per record */
extern const char* pszFileNamePattern; /* formatted with (year, day of the year) */

/* Sets the sensor table to its start (values 0.0, show counts 0) and the log state to no
 * interval, so that the next reading writes a record. A log file that is open stays open. */
void InitReadings(void);

/* Closes the log file if one is open, and lets its lock go (logger/log_lock.h), when the
 * program stops; no file is open afterwards. Every record in it was written past stdio's buffer
 * already, so nothing is lost, and a failure of the close itself is not reported. */
void CloseLogFile(void);

/* Checks a file name pattern before its first use: it may hold literal text, "%%" and exactly
 * two integer conversions (d, i, o, u, x or X with flags, width and precision, no '*', no
 * length modifier and no argument position), which receive the year and the day of the year;
 * and its expansion must fit READINGS_NAME_LENGTH characters for every int value of both.
 * Gives 1 when the pattern can be used; otherwise 0 with a one-line message naming the pattern
 * (no line end) in pszMessage, cut to nMessageSize bytes including its NUL. */
int CheckPattern(const char* pszPattern, char* pszMessage, int nMessageSize);

/* Handles one trimmed line from the board, read when the calendar clock showed nCalendarTime
 * (seconds since the epoch) and the local time was *pTime.
 *
 * A line beginning with 'R' is the version line: the version message with the text from the
 * third character on, then the table header. A line "<n> <value>" with n from 1 to 4 is a
 * reading of sensor DSn: the value is scanned at index 2 of a line of up to 10 characters and
 * at index 13 of a longer one; the sensor becomes current for five rows, one row is printed
 * (ended by "\r", so that the next one overwrites it), and when the recording interval of
 * nCalendarTime differs from that of the last record, or no record has been written yet, a
 * record goes to the day's log file and the row is kept with "\n". A reading line with no number
 * at its value position, and every other line, is ignored without output.
 *
 * A log file that cannot be opened, written, flushed or closed ends the program with
 * "<name>: <system error text>\n" on standard error and exit status 1, and so does a name that
 * is not a regular file ("<name>: not a regular file\n": a FIFO, a device, a socket), which is
 * never opened; a record that could not be written whole is cut back out of the file first. */
void HandleLine(const char* pszLine, time_t nCalendarTime, const LOCALTIME* pTime);

/* Appends the record for *pTime to the day's log file: the name is the pattern formatted with
 * (year, day of the year); a file of another name is closed first, and so is a file deleted
 * while open (with one line on standard error), and the file is opened for appending when none
 * is open. A file opened that does not end with CR LF (cut by a crash) gets the line end first,
 * so the record starts a line of its own. The record is written whole or not at all, and with
 * a recording interval over 59 seconds the file is closed again. Failures end the program as
 * HandleLine describes. */
void WriteRecord(const LOCALTIME* pTime);

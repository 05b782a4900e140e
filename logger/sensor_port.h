/* The logger's side of the serial line to the sensor board: opening and releasing the port,
 * assembling the board's lines, and the program-wide state these share with main.
 *
 * The port is opened at 2400 bit/s, 8 data bits, no parity, 2 stop bits with DTR raised (the
 * board runs while DTR is active). ReleaseSensorPort is the exit hook that drops DTR again; it
 * is registered after the port is open, so it runs before the serial library's own exit hook
 * closes the port.
 *
 * Ending by a signal: SIGINT (Ctrl-C), SIGTERM, SIGHUP, SIGQUIT and SIGPIPE are stop signals.
 * The first one to arrive puts the host's serial devices right at once (DTR dropped, their
 * settings restored), notes itself in nStopSignal and starts a kick: a signal to the program's
 * thread every STOP_KICK_MS, so that no wait of the program's outlasts it where the kernel lets
 * a signal interrupt the wait (a write to a pipe nobody reads or to a terminal held by flow
 * control, a log file on a file system that stalls). The handlers are installed without
 * SA_RESTART, so such a wait ends with EINTR and the output it was for is given up. The line
 * loop notices the note, closes the log file and leaves through exit, so that the exit hooks
 * release the port as on every other end (DTR dropped, ports closed, the IRQ lines and IRQ 0
 * unhooked). The signal is held back meanwhile (blocked and pending, on whatever path exit
 * was reached) and ends the program with its default action after the machine's power-off,
 * so that whoever started the program sees it die of that signal. A further stop signal while
 * this runs changes nothing: the release goes on, and the program dies of the first.
 *
 * Every handler runs on the alternate signal stack (SA_ONSTACK), so a stop signal taken while
 * an IRQ handler runs on a 4 KB interrupt stack does not land on that stack. */
#pragma once

#include <signal.h>

#define SENSOR_LINE_SIZE 128 /* one line: at most 127 characters and a NUL */
#define SENSOR_MAX_PORT 4    /* port arguments 1 to 4: the ports with default hardware */
/* Period of the kick after a stop signal: bounds each blocked wait while stopping. */
#define STOP_KICK_MS 50

/* Program-wide state. */
extern signed char nSelectedPort;           /* library port number: port argument - 1 */
extern char szLineBuffer[SENSOR_LINE_SIZE]; /* the line being read */
extern volatile sig_atomic_t nStopSignal;   /* signal that asked the program to end; 0 none */
extern int bDTRRaised;                      /* 1 while the logger holds DTR raised */
extern unsigned long nOverflowReports;      /* receive overflows the library reported */

/* Converts the port argument (standard decimal conversion, then minus 1), opens that port for
 * the board and raises DTR. On failure prints the library's reason on standard output and ends
 * the program with exit status 1. The caller has checked the argument (PortArgumentValid). */
void OpenSensorPort(const char* pszPort);

/* The exit hook: drops DTR on the selected port. */
void ReleaseSensorPort(void);

/* The message OpenSensorPort prints for a result of COMPortOpen other than 0. */
const char* OpenFailureMessage(int nResult);

/* 1 when the text converts to a port number 1 to SENSOR_MAX_PORT (checked on the full
 * converted value, before it is narrowed to 8 bits), else 0. */
int PortArgumentValid(const char* pszPort);

/* Assembles one line from the selected port into pszBuffer (nSize bytes): characters up to and
 * including a line feed, or nSize - 1 characters, then a NUL. Waits for data by polling without
 * pause. A receive overflow reported by the library prints a message and the line goes on.
 * Gives pszBuffer. A stop signal noted meanwhile ends the program (see above). */
char* ReadLine(char* pszBuffer, int nSize);

/* Trims a line in place: carriage returns and line feeds at its end are replaced by NULs; the
 * result begins after any leading ones. Gives the start of the trimmed line. */
char* TrimLine(char* pszLine);

/* One turn of the line loop: reads a line, trims it, stamps it with the calendar time and the
 * local time and hands it to the line handling. */
void HandleNextLine(void);

/* Installs the stop signals' handler (see above) and the exit hook that holds a noted stop
 * signal back until the end; called once, before the banner. */
void InstallStopSignals(void);

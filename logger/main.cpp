/* crv: the temperature data logger. Reads the sensor board's lines from a serial port, shows
 * them as a table on the console and appends one record per recording interval to the day's
 * log file.
 *
 * Usage: crv [OPTION]... [PORT [INTERVAL [PATTERN]]]; see PrintUsage and PrintHelp. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "interrupts/platform.h"
#include "logger/metrics_feed.h"
#include "logger/readings.h"
#include "logger/sensor_port.h"
#include "metrics/metrics.h"

#define DEFAULT_PORT "1"
/* Text around a quoted argument in a refusal message. */
#define MESSAGE_TEXT_SIZE 160

static const char szVersionId[] = "crv version 1.1, COM library 1.0"; /* the banner's */
static const char szVersionLine[] = "crv 1.1 (COM library 1.0)";      /* --version */
static const char szVersion[] = "1.1";

/* Standard input, output and error that the program was started without (`crv >&-`) are opened
 * on /dev/null before anything else is opened: otherwise the next file opened would take the
 * free number, and the console table or the error messages would go into a log file or a
 * serial device. This runs before main and the start-up code (constructor priority 200). */
__attribute__((constructor(150))) static void OpenStandardDescriptors(void) {
    for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; nFd++) {
        if (fcntl(nFd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        /* The lower numbers are open, so this takes nFd. Without /dev/null there is no safe
         * way on, and nowhere to say so. */
        if (open("/dev/null", O_RDWR) != nFd) {
            _exit(1);
        }
    }
}

/* The usage: the command line, its arguments and options. */
static void PrintUsage(FILE* pStream) {
    fprintf(pStream,
            "Usage: crv [OPTION]... [PORT [INTERVAL [PATTERN]]]\n"
            "  PORT      serial port the sensor board is on, 1 to %d (default 1)\n"
            "  INTERVAL  seconds per log record, 1 or more (default 30)\n"
            "  PATTERN   log file name, formatted with the year and the day of the year\n"
            "            (default \"%%4.4d%%3.3d.log\", for example 2001096.log)\n"
            "Options, anywhere on the line; \"--\" ends them (before a PATTERN that begins\n"
            "with \"-\"):\n"
            "  --metrics=[HOST:]PORT\n"
            "            serve the readings and the line's health for Prometheus at\n"
            "            http://HOST:PORT/metrics, and a live page at http://HOST:PORT/;\n"
            "            HOST is 127.0.0.1 unless given (default off)\n"
            "  -h, --help     show this help, with the environment, and exit\n"
            "  -V, --version  show the version and exit\n",
            SENSOR_MAX_PORT);
}

/* The help: what the program does, the usage, and the environment the machine reads. */
static void PrintHelp(void) {
    printf(
        "Shows the readings of the serial sensor board as a table on the console and\n"
        "appends one record per recording interval to the day's log file; stop it with\n"
        "Ctrl-C.\n\n");
    PrintUsage(stdout);
    printf(
        "\n"
        "Environment, read by the modelled PC when the logger starts:\n"
        "  PC_COM1 to PC_COM4\n"
        "            what stands on the line of COM1 (3F8h, IRQ 4), COM2 (2F8h, IRQ 3),\n"
        "            COM3 (3E8h, IRQ 4) and COM4 (2E8h, IRQ 3):\n"
        "              board   the simulated sensor board (COM1's default)\n"
        "              idle    a UART with nothing on its line (COM2's default)\n"
        "              none    no UART at that address (COM3's and COM4's default)\n"
        "              DEVICE  a real serial device, such as /dev/ttyUSB0, or its link in\n"
        "                      /dev/serial/by-id/ to follow it when it is plugged in again\n"
        "                      (usually of the group dialout)\n"
        "              pty     a new pseudo-terminal, its name on standard error\n"
        "              tcp:HOST:PORT, listen:PORT\n"
        "                      a TCP connection; a listener on 127.0.0.1\n"
        "            then options after commas: chip=8250|16450|16550|16550A (16550A);\n"
        "            for the board period=DURATION (1ns to 86400s, 1s), sensors=1..4 (4),\n"
        "            form=short|long|both (both), version=TEXT (2.1), rate=BITS (bit/s\n"
        "            that divide 115200, 2400), format=8N2 (data bits, parity N|O|E|M|S,\n"
        "            stop bits; 8N2), trace=FILE (the board's events)\n"
        "  PC_TRACE=FILE[,only=KIND,...][,skip=KIND,...]\n"
        "            write the events at the machine's serial hardware to FILE: all, only\n"
        "            those of the kinds listed, or all but those; the kinds are uart\n"
        "            (register accesses), line (frames), modem, irq (IRQ lines), pic\n"
        "            (acknowledges, EOIs, masks), timer (IRQ 0) and host (lines lost)\n"
        "  PC_LAG=DURATION\n"
        "            how far the PC's clock may fall behind the host's while its CPU is\n"
        "            halted, 0ns to 1s (200ms); what the program sends on a host line\n"
        "            leaves in bunches of up to that long, so a fast exchange wants a\n"
        "            small one, such as 4ms\n"
        "  PC_STATS=FILE\n"
        "            write the machine's counters to FILE at the end (for benchmarks)\n"
        "  TZ        the time zone of the screen's and the log's times\n"
        "  JOURNAL_STREAM, NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID\n"
        "            set by the service manager for a unit: event lines on standard error\n"
        "            carry their priority in place of the time; the logger reports ready,\n"
        "            its status and watchdog pings\n"
        "\n"
        "Example, the board on a USB serial adapter, a record a minute:\n"
        "  PC_COM1=/dev/serial/by-id/usb-...-if00-port0 crv 1 60\n");
}

/* An argument that cannot be used: says which and why, shows the usage, exit status 1. */
static void Refuse(const char* pszWhat) {
    fflush(stdout);
    fprintf(stderr, "crv: %s\n", pszWhat);
    PrintUsage(stderr);
    exit(1);
}

static void PrintBanner(void) {
    printf("Corvane, 1.1\n");
    printf("Temperature logger for the serial sensor board; stop it with Ctrl-C.\n");
    printf("%s\n", szVersionId);
    printf("\n");
    printf("\n");
    printf("\n");
    printf("\n");
    printf("\n");
}

/* An option that cannot be used, as getopt_long left it: says which, with the usage. A short
 * option is named by its letter; a long one by the argument it stands in, up to any "=". */
static void RefuseOption(int nResult, const char* pszArgument) {
    char szMessage[MESSAGE_TEXT_SIZE];
    char szName[MESSAGE_TEXT_SIZE / 2];
    int bLong = optopt == 0 || optopt == 'h' || optopt == 'V' || optopt == 'm';

    if (!bLong) {
        snprintf(szName, sizeof szName, "-%c", optopt);
    } else {
        snprintf(szName, sizeof szName, "%.*s", (int)strcspn(pszArgument, "="), pszArgument);
    }
    if (nResult == ':') {
        snprintf(szMessage, sizeof szMessage, "option '%s' needs a value", szName);
    } else if (optopt != 0 && bLong) {
        snprintf(szMessage, sizeof szMessage, "option '%s' takes no value", szName);
    } else {
        snprintf(szMessage, sizeof szMessage, "unknown option '%s'", szName);
    }
    Refuse(szMessage);
}

/* Takes the options wherever they stand (getopt_long permutes the arguments so that the
 * positional ones follow the options; "--" ends the options). --help and --version act at
 * once and end the program with status 0; nothing has been opened by then. Gives the index of
 * the first positional argument. */
static int TakeOptions(int argc, char* argv[], const char** ppszMetrics) {
    static const struct option aOptions[] = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {"metrics", required_argument, NULL, 'm'},
        {NULL, 0, NULL, 0},
    };
    int nResult;

    opterr = 0; /* the refusals are ours */
    while ((nResult = getopt_long(argc, argv, ":hV", aOptions, NULL)) != -1) {
        switch (nResult) {
            case 'h':
                PrintHelp();
                exit(0);
            case 'V':
                printf("%s\n", szVersionLine);
                exit(0);
            case 'm':
                *ppszMetrics = optarg;
                break;
            default:
                RefuseOption(nResult, argv[optind - 1]);
        }
    }
    return optind;
}

int main(int argc, char* argv[]) {
    const char* pszPort = DEFAULT_PORT;
    const char* pszMetrics = NULL;

    /* From here on argv[1] is the first positional argument. */
    int nOptions = TakeOptions(argc, argv, &pszMetrics) - 1;
    argc -= nOptions;
    argv += nOptions;

    /* A refusal quotes the argument in full, however long the command line made it. */
    size_t nMessageSize = MESSAGE_TEXT_SIZE;
    for (int i = 1; i < argc && i <= 3; i++) {
        nMessageSize += strlen(argv[i]);
    }
    if (pszMetrics != NULL) {
        nMessageSize += strlen(pszMetrics);
    }
    char* szMessage = (char*)malloc(nMessageSize);
    if (szMessage == NULL) {
        fprintf(stderr, "crv: no memory for the command line\n");
        return 1;
    }

    InitReadings();
    InstallStopSignals();
    PrintBanner();

    if (argc > 1) {
        if (!PortArgumentValid(argv[1])) {
            snprintf(szMessage, nMessageSize, "serial port '%s' is not 1 to %d", argv[1],
                     SENSOR_MAX_PORT);
            Refuse(szMessage);
        }
        pszPort = argv[1];
        printf("Selected input serial port %s\n", pszPort);
    }
    if (argc > 2) {
        long nInterval = strtol(argv[2], NULL, 10);
        if (nInterval < 1 || nInterval > INT_MAX) {
            snprintf(szMessage, nMessageSize,
                     "recording interval '%s' is not a number of seconds from 1 to %d", argv[2],
                     INT_MAX);
            Refuse(szMessage);
        }
        nRecordingInterval = (int)nInterval;
        printf("Selected sample recording rate %d seconds\n", nRecordingInterval);
    }
    if (argc > 3) {
        if (!CheckPattern(argv[3], szMessage, (int)nMessageSize)) {
            Refuse(szMessage);
        }
        pszFileNamePattern = argv[3];
        printf("Selected recording file name %s\n", pszFileNamePattern);
    }

    /* The metrics address is opened before the serial port: one that cannot be used stops the
     * start with nothing opened, and the board never sees DTR. */
    if (pszMetrics != NULL) {
        int nResult = StartMetrics(pszMetrics, szVersion, szMessage, (int)nMessageSize);
        if (nResult == -1) {
            Refuse(szMessage);
        }
        if (nResult != 0) {
            fflush(stdout);
            fprintf(stderr, "crv: %s\n", szMessage);
            exit(1);
        }
        printf("Selected metrics at http://%s/metrics\n", METRICSAddress());
    }

    /* Every argument is checked: now the machine reads and checks its variables and opens the
     * host devices they name, so that a refusal of either leaves every device as it was. */
    const char* pszReason = NULL;
    if (PowerOnPC(&pszReason) != 0) {
        fflush(stdout);
        fprintf(stderr, "crv: %s\n", pszReason);
        exit(1);
    }
    free(szMessage);

    OpenSensorPort(pszPort);
    atexit(ReleaseSensorPort);
    printf("Awaiting data from microcontroller ...\r");
    fflush(stdout);

    for (;;) {
        HandleNextLine();
    }
}

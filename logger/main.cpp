/* crv: the temperature data logger. Reads the sensor board's lines from a serial port, shows
 * them as a table on the console and appends one record per recording interval to the day's
 * log file.
 *
 * Usage: crv [--metrics=[HOST:]PORT] [PORT [INTERVAL [PATTERN]]]; see PrintUsage. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "logger/metrics_feed.h"
#include "logger/readings.h"
#include "logger/sensor_port.h"
#include "metrics/metrics.h"

#define DEFAULT_PORT "1"
/* Text around a quoted argument in a refusal message. */
#define MESSAGE_TEXT_SIZE 160

static const char szVersionId[] = "crv version 1.1, COM library 1.0";
static const char szVersion[] = "1.1";

/* Standard input, output and error that the program was started without (`crv >&-`) are opened
 * on /dev/null before anything else is opened: otherwise the next file opened would take the
 * free number, and the console table or the error messages would go into a log file or a
 * serial device. This runs before the start-up code that powers on the PC and opens its host
 * devices (constructor priority 200), and so before main. */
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

static void PrintUsage(FILE* pStream) {
    fprintf(pStream,
            "Usage: crv [--metrics=[HOST:]PORT] [PORT [INTERVAL [PATTERN]]]\n"
            "  PORT      serial port the sensor board is on, 1 to %d (default 1)\n"
            "  INTERVAL  seconds per log record, 1 or more (default 30)\n"
            "  PATTERN   log file name, formatted with the year and the day of the year\n"
            "            (default \"%%4.4d%%3.3d.log\", for example 2001096.log)\n"
            "  --metrics=[HOST:]PORT\n"
            "            serve the readings and the line's health for Prometheus at\n"
            "            http://HOST:PORT/metrics, and a live page at http://HOST:PORT/;\n"
            "            HOST is 127.0.0.1 unless given (default off)\n"
            "  PC_LAG=DURATION (environment)\n"
            "            how far the modelled PC's clock may fall behind while the PC\n"
            "            waits, 0ns to 1s (default 200ms)\n"
            "  crv --help shows this text, crv --version the version.\n",
            SENSOR_MAX_PORT);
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

/* Takes the options, which come before the positional arguments: "--metrics=ADDRESS" or
 * "--metrics ADDRESS" (a missing address is an empty one, refused when it is used). Gives the
 * number of arguments they took. */
static int TakeOptions(int argc, char* argv[], const char** ppszMetrics) {
    static const char szMetrics[] = "--metrics";
    const size_t nName = sizeof szMetrics - 1;
    int i = 1;
    while (i < argc && strncmp(argv[i], szMetrics, nName) == 0) {
        if (argv[i][nName] == '=') {
            *ppszMetrics = argv[i] + nName + 1;
            i++;
        } else if (argv[i][nName] == '\0') {
            *ppszMetrics = i + 1 < argc ? argv[i + 1] : "";
            i += 2;
        } else {
            break; /* not an option of ours: the port check refuses it */
        }
    }
    return (i < argc ? i : argc) - 1;
}

int main(int argc, char* argv[]) {
    const char* pszPort = DEFAULT_PORT;
    const char* pszMetrics = NULL;

    /* From here on argv[1] is the first positional argument. */
    int nOptions = TakeOptions(argc, argv, &pszMetrics);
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
        if (strcmp(argv[1], "--help") == 0) {
            PrintUsage(stdout);
            free(szMessage);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("%s\n", szVersionId);
            free(szMessage);
            return 0;
        }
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

    free(szMessage);

    OpenSensorPort(pszPort);
    atexit(ReleaseSensorPort);
    printf("Awaiting data from microcontroller ...\r");
    fflush(stdout);

    for (;;) {
        HandleNextLine();
    }
}

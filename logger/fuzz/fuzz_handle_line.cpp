/* Feeds arbitrary lines to HandleLine.
 *
 * Input: a sequence of steps, each one byte that advances the clock by 0 to 255 seconds and
 * then a line up to the next '\n' (or the end). The first byte also picks the recording
 * interval, 1 to 120 seconds, so that both the kept-open and the close-after-record files are
 * exercised. The log files are four regular files in a private directory, named from the low
 * bits of the year and the day, so that the day's file changes; each input starts them empty,
 * so that nothing grows for long. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "logger/readings.h"

static char szDirectory[] = "/tmp/corvane-fuzz-XXXXXX";
static std::string sPattern;

static std::string LinkName(int nYear, int nDay) {
    return std::string(szDirectory) + "/" + std::to_string(nYear) + "-" + std::to_string(nDay);
}

/* The lock file the logger keeps beside a log file. */
static std::string LockName(int nYear, int nDay) {
    return std::string(szDirectory) + "/." + std::to_string(nYear) + "-" + std::to_string(nDay) +
           ".lock";
}

static void RemoveDirectory(void) {
    for (int nYear = 0; nYear < 2; nYear++) {
        for (int nDay = 0; nDay < 2; nDay++) {
            unlink(LinkName(nYear, nDay).c_str());
            unlink(LockName(nYear, nDay).c_str());
        }
    }
    rmdir(szDirectory);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    /* The table goes nowhere; libFuzzer reports on standard error. */
    if (freopen("/dev/null", "w", stdout) == nullptr || mkdtemp(szDirectory) == nullptr) {
        abort();
    }
    atexit(RemoveDirectory);
    for (int nYear = 0; nYear < 2; nYear++) {
        for (int nDay = 0; nDay < 2; nDay++) {
            FILE* pFile = fopen(LinkName(nYear, nDay).c_str(), "w");
            if (pFile == nullptr) {
                abort();
            }
            fclose(pFile);
        }
    }
    sPattern = std::string(szDirectory) + "/%d-%d";
    char szMessage[512];
    if (!CheckPattern(sPattern.c_str(), szMessage, sizeof szMessage)) {
        fprintf(stderr, "%s\n", szMessage);
        abort();
    }
    pszFileNamePattern = sPattern.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    for (int nYear = 0; nYear < 2; nYear++) {
        for (int nDay = 0; nDay < 2; nDay++) {
            if (truncate(LinkName(nYear, nDay).c_str(), 0) != 0) {
                abort();
            }
        }
    }
    InitReadings();
    nRecordingInterval = nSize > 0 ? 1 + pData[0] % 120 : 30;
    uint32_t nTime = 1000000000;
    size_t i = 0;
    while (i < nSize) {
        nTime += pData[i++];
        size_t nEnd = i;
        while (nEnd < nSize && pData[nEnd] != '\n') {
            nEnd++;
        }
        std::string sLine(reinterpret_cast<const char*>(pData + i), nEnd - i);
        i = nEnd + 1;

        LOCALTIME Time = {(int)(nTime >> 9) & 1, (int)(nTime >> 8) & 1, (int)(nTime / 3600 % 24),
                          (int)(nTime / 60 % 60), (int)(nTime % 60)};
        HandleLine(sLine.c_str(), (time_t)nTime, &Time);

        for (const SENSOR& Sensor : Sensors) {
            if (Sensor.nShowCount < 0 || Sensor.nShowCount > READINGS_SHOW_ROWS) {
                abort();
            }
        }
        if (nRecordingInterval >= 60 && LogState.pFile != nullptr) {
            abort();
        }
    }
    CloseLogFile();
    return 0;
}

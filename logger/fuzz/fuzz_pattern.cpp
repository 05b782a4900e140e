/* Feeds arbitrary file name patterns to CheckPattern. A pattern it accepts is then formatted
 * with extreme years and days: a conversion that takes anything but an int (a string, a
 * pointer for %n) shows as a crash or a sanitizer report, and every name must fit. A refusal
 * must name the pattern. */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "logger/readings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    /* Up to the first NUL, as the program would see it. */
    std::string sPattern = std::string(reinterpret_cast<const char*>(pData), nSize).c_str();
    char szMessage[1024];
    if (!CheckPattern(sPattern.c_str(), szMessage, sizeof szMessage)) {
        /* The refusal names the pattern whenever the message has room for it. */
        if (sPattern.size() < 512 &&
            strstr(szMessage, ("\"" + sPattern + "\"").c_str()) == nullptr) {
            abort();
        }
        return 0;
    }
    static const int anValues[] = {INT_MIN, -1, 0, 1, 2001, 365, INT_MAX};
    for (int nYear : anValues) {
        for (int nDay : anValues) {
            char szName[READINGS_NAME_LENGTH + 1];
            int nLength = snprintf(szName, sizeof szName, sPattern.c_str(), nYear, nDay);
            if (nLength < 0 || nLength > READINGS_NAME_LENGTH) {
                abort();
            }
        }
    }
    return 0;
}

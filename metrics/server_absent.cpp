/* The metrics server of a build without the HTTP library (libmicrohttpd was not found when the
 * build was configured): an address is still checked, and then refused with the reason. */
#include <sys/socket.h>

#include "metrics/metrics.h"
#include "metrics/reason.h"

int METRICSStart(const char* pszAddress, const METRICSINFO* pInfo, char* pszMessage,
                 int nMessageSize) {
    struct sockaddr_storage Address;
    int nLength = 0;
    (void)pInfo;
    if (!METRICSParseAddress(pszAddress, &Address, (int)sizeof Address, &nLength, pszMessage,
                             nMessageSize)) {
        return -1;
    }
    MetricsReason(
        pszMessage, nMessageSize, "%s",
        "this crv was built without the HTTP library (install libmicrohttpd-dev and build "
        "again)");
    return -3;
}

const char* METRICSAddress(void) {
    return "";
}

void METRICSPublish(const METRICSSNAPSHOT* pSnapshot) {
    (void)pSnapshot;
}

void METRICSStop(void) {}

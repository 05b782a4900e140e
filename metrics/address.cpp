/* The address to serve on: "[HOST:]PORT", resolved to a socket address. */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "metrics/metrics.h"
#include "metrics/reason.h"

// Turns address text into a socket address: split the host from the port, check the port, resolve
// the host, then store the port in the result. METRICSParseAddress starts with the default host in
// a local buffer and overwrites it when the text names one, leaving pszPort just after the
// separating colon. The resolver sees the host alone. A failure at any step gives 0 with a reason
// and leaves *pAddress and *pnLength untouched.
#define DEFAULT_HOST "127.0.0.1"
#define PORT_DIGITS 5 /* 65535 */

// A null buffer or a size of 0 means no reason is wanted. A longer reason is cut and still ends
// with NUL.
void MetricsReason(char* pszReason, int nReasonSize, const char* pszFormat, const char* pszText) {
    if (pszReason != NULL && nReasonSize > 0) {
        snprintf(pszReason, (size_t)nReasonSize, pszFormat, pszText);
    }
}

int METRICSParseAddress(const char* pszText, void* pAddress, int nAddressSize, int* pnLength,
                        char* pszReason, int nReasonSize) {
    char szHost[256];
    const char* pszPort = pszText;
    int bBracketed = 0;

    snprintf(szHost, sizeof szHost, "%s", DEFAULT_HOST);
    if (pszText[0] == '[') {
        const char* pEnd = strchr(pszText, ']');
        // The ':' must follow the first ']' directly: "[::1]:9100" passes, "[::1]" does not.
        // pEnd[1] is at worst the text's NUL.
        if (pEnd == NULL || pEnd[1] != ':') {
            MetricsReason(pszReason, nReasonSize, "%s",
                          "an IPv6 address in brackets needs \"]:PORT\"");
            return 0;
        }
        // In "[::1]:80" the ']' is at index 4, so nHost is 4 - 1 = 3.
        size_t nHost = (size_t)(pEnd - pszText - 1);
        if (nHost == 0 || nHost >= sizeof szHost) {
            MetricsReason(pszReason, nReasonSize, "%s", "no IPv6 address in the brackets");
            return 0;
        }
        memcpy(szHost, pszText + 1, nHost);
        szHost[nHost] = '\0';
        pszPort = pEnd + 2;
        bBracketed = 1;
    } else if (const char* pColon = strchr(pszText, ':')) {
        // With two colons and no brackets, "::1:80" could be an address alone or an address and a
        // port.
        if (strchr(pColon + 1, ':') != NULL) {
            MetricsReason(pszReason, nReasonSize, "%s",
                          "an IPv6 address goes in brackets: [ADDRESS]:PORT");
            return 0;
        }
        size_t nHost = (size_t)(pColon - pszText);
        if (nHost == 0) {
            MetricsReason(pszReason, nReasonSize, "%s",
                          "no host before ':' (0.0.0.0 is every interface)");
            return 0;
        }
        if (nHost >= sizeof szHost) {
            MetricsReason(pszReason, nReasonSize, "%s", "the host name is too long");
            return 0;
        }
        memcpy(szHost, pszText, nHost);
        szHost[nHost] = '\0';
        pszPort = pColon + 1;
    }

    /* The port: 1 to 5 digits, 0 to 65535; 0 takes any free port. */
    long nPort = 0;
    size_t nDigits = strspn(pszPort, "0123456789");
    // The digit count is tested before strtol runs, so the value is at most 99999 and cannot
    // overflow; 65536 fails the last test.
    if (nDigits == 0 || nDigits > PORT_DIGITS || pszPort[nDigits] != '\0' ||
        (nPort = strtol(pszPort, NULL, 10)) > 65535) {
        MetricsReason(pszReason, nReasonSize, "%s", "the port is not a number from 0 to 65535");
        return 0;
    }

    struct addrinfo Hints;
    struct addrinfo* pFound = NULL;
    memset(&Hints, 0, sizeof Hints);
    // Brackets allow only a numeric IPv6 address, so "[localhost]:80" fails without a name lookup.
    // Otherwise either family may come back.
    Hints.ai_family = bBracketed ? AF_INET6 : AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = bBracketed ? AI_NUMERICHOST : 0;
    int nError = getaddrinfo(szHost, NULL, &Hints, &pFound);
    if (nError != 0) {
        if (pszReason != NULL && nReasonSize > 0) {
            snprintf(pszReason, (size_t)nReasonSize, "host '%s': %s", szHost, gai_strerror(nError));
        }
        return 0;
    }
    // Only the first address found is used. Its length is checked before the copy, which would
    // otherwise overrun a smaller buffer.
    if ((int)pFound->ai_addrlen > nAddressSize) {
        freeaddrinfo(pFound);
        MetricsReason(pszReason, nReasonSize, "%s", "the address does not fit");
        return 0;
    }
    memcpy(pAddress, pFound->ai_addr, pFound->ai_addrlen);
    *pnLength = (int)pFound->ai_addrlen;
    freeaddrinfo(pFound);
    if (((struct sockaddr*)pAddress)->sa_family == AF_INET6) {
        ((struct sockaddr_in6*)pAddress)->sin6_port = htons((uint16_t)nPort);
    } else {
        ((struct sockaddr_in*)pAddress)->sin_port = htons((uint16_t)nPort);
    }
    return 1;
}

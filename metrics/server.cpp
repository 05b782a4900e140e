/* The HTTP side: the listening socket, opened here so that a refusal names the system's error,
 * and the HTTP library's daemon on it with one internal thread that serves every connection
 * from an epoll loop.
 *
 * The library is loaded when the server starts, not linked: a run without --metrics never runs
 * any of its code (its start-up code reads the clock, for one), and crv runs on a machine
 * without it as long as it is not asked to serve. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "metrics/metrics.h"
#include "metrics/page.h"
#include "metrics/reason.h"

/* The library's operations that the server uses, found when it is loaded. */
typedef struct {
    decltype(&MHD_is_feature_supported) IsFeatureSupported;
    decltype(&MHD_start_daemon) StartDaemon;
    decltype(&MHD_stop_daemon) StopDaemon;
    decltype(&MHD_create_response_from_buffer) CreateResponseFromBuffer;
    decltype(&MHD_add_response_header) AddResponseHeader;
    decltype(&MHD_queue_response) QueueResponse;
    decltype(&MHD_destroy_response) DestroyResponse;
    decltype(&MHD_lookup_connection_value) LookupConnectionValue;
    decltype(&MHD_get_connection_values_n) GetConnectionValuesN;
} HTTPLIBRARY;

static HTTPLIBRARY Http;

/* Loads the library (once; it stays loaded). Gives 1, or 0 with the reason in pszMessage. */
static int LoadHttpLibrary(char* pszMessage, int nMessageSize) {
    static void* pLibrary = NULL;
    if (pLibrary != NULL) {
        return 1;
    }
    void* pLoaded = dlopen(METRICS_HTTP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (pLoaded == NULL) {
        MetricsReason(pszMessage, nMessageSize, "cannot load the HTTP library: %s", dlerror());
        return 0;
    }
    struct {
        void** ppFunction;
        const char* pszName;
    } aFunctions[] = {
        {(void**)&Http.IsFeatureSupported, "MHD_is_feature_supported"},
        {(void**)&Http.StartDaemon, "MHD_start_daemon"},
        {(void**)&Http.StopDaemon, "MHD_stop_daemon"},
        {(void**)&Http.CreateResponseFromBuffer, "MHD_create_response_from_buffer"},
        {(void**)&Http.AddResponseHeader, "MHD_add_response_header"},
        {(void**)&Http.QueueResponse, "MHD_queue_response"},
        {(void**)&Http.DestroyResponse, "MHD_destroy_response"},
        {(void**)&Http.LookupConnectionValue, "MHD_lookup_connection_value"},
        {(void**)&Http.GetConnectionValuesN, "MHD_get_connection_values_n"},
    };
    for (size_t i = 0; i < sizeof aFunctions / sizeof aFunctions[0]; i++) {
        *aFunctions[i].ppFunction = dlsym(pLoaded, aFunctions[i].pszName);
        if (*aFunctions[i].ppFunction == NULL) {
            MetricsReason(pszMessage, nMessageSize, "the HTTP library has no %s",
                          aFunctions[i].pszName);
            dlclose(pLoaded);
            return 0;
        }
    }
    pLibrary = pLoaded;
    return 1;
}

/* The server's state. The snapshot is the only thing both threads touch; the lock is held
 * for a copy only, so a publish never waits for a scrape's formatting or its client. */
static struct MHD_Daemon* pDaemon = NULL;
static pthread_mutex_t SnapshotLock = PTHREAD_MUTEX_INITIALIZER;
static METRICSSNAPSHOT Snapshot;
static METRICSINFO Info;
static char szVersion[64];
static char szAddress[METRICS_ADDRESS_SIZE];

static const char szNotAllowed[] = "Method not allowed: only GET and HEAD.\n";

/* "HOST:PORT" of a bound socket, IPv6 hosts in brackets. */
static void NameAddress(const struct sockaddr_storage* pAddress) {
    char szHost[INET6_ADDRSTRLEN];
    if (pAddress->ss_family == AF_INET6) {
        const struct sockaddr_in6* p6 = (const struct sockaddr_in6*)pAddress;
        inet_ntop(AF_INET6, &p6->sin6_addr, szHost, sizeof szHost);
        snprintf(szAddress, sizeof szAddress, "[%s]:%u", szHost, ntohs(p6->sin6_port));
    } else {
        const struct sockaddr_in* p4 = (const struct sockaddr_in*)pAddress;
        inet_ntop(AF_INET, &p4->sin_addr, szHost, sizeof szHost);
        snprintf(szAddress, sizeof szAddress, "%s:%u", szHost, ntohs(p4->sin_port));
    }
}

int MetricsQueryArguments(struct MHD_Connection* pConnection, MHD_KeyValueIteratorN pTake,
                          void* pContext) {
    return Http.GetConnectionValuesN(pConnection, MHD_GET_ARGUMENT_KIND, pTake, pContext);
}

enum MHD_Result MetricsReply(struct MHD_Connection* pConnection, unsigned int nStatus,
                             const char* pszType, const char* pBody, size_t nLength,
                             const char* pszPolicy) {
    struct MHD_Response* pResponse =
        Http.CreateResponseFromBuffer(nLength, (void*)pBody, MHD_RESPMEM_MUST_COPY);
    if (pResponse == NULL) {
        return MHD_NO; /* no memory: the library closes the connection */
    }
    Http.AddResponseHeader(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, pszType);
    Http.AddResponseHeader(pResponse, "Content-Security-Policy", pszPolicy);
    Http.AddResponseHeader(pResponse, "X-Content-Type-Options", "nosniff");
    Http.AddResponseHeader(pResponse, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (nStatus == MHD_HTTP_METHOD_NOT_ALLOWED) {
        Http.AddResponseHeader(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    enum MHD_Result nResult = Http.QueueResponse(pConnection, nStatus, pResponse);
    Http.DestroyResponse(pResponse);
    return nResult;
}

/* A request without a body is answered at the access handler's second call, which the library
 * makes once the request is complete, so that the connection stays open for the next scrape.
 * One with a body, or with another method, is answered at once without reading the body (the
 * library then closes the connection after the answer). */
static enum MHD_Result Answer(void* pUnused, struct MHD_Connection* pConnection, const char* pszUrl,
                              const char* pszMethod, const char* pszVersion, const char* pUpload,
                              size_t* pnUploadSize, void** ppRequest) {
    static int nMarker; /* *ppRequest once the first call has passed */
    (void)pUnused;
    (void)pszVersion;
    (void)pUpload;

    if (strcmp(pszMethod, MHD_HTTP_METHOD_GET) != 0 &&
        strcmp(pszMethod, MHD_HTTP_METHOD_HEAD) != 0) {
        return MetricsReply(pConnection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                            szNotAllowed, sizeof szNotAllowed - 1, METRICS_POLICY_NONE);
    }
    if (*ppRequest == NULL && *pnUploadSize == 0 &&
        Http.LookupConnectionValue(pConnection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) ==
            NULL &&
        Http.LookupConnectionValue(pConnection, MHD_HEADER_KIND,
                                   MHD_HTTP_HEADER_TRANSFER_ENCODING) == NULL) {
        *ppRequest = &nMarker;
        return MHD_YES;
    }
    /* Only the library's one thread answers, so one buffer serves every scrape. */
    static char szText[METRICS_TEXT_SIZE];
    METRICSSNAPSHOT Copy;
    struct timespec Now;
    pthread_mutex_lock(&SnapshotLock);
    Copy = Snapshot;
    pthread_mutex_unlock(&SnapshotLock);
    clock_gettime(CLOCK_MONOTONIC, &Now);
    int64_t nNowNs = (int64_t)Now.tv_sec * 1000000000 + Now.tv_nsec;
    if (strcmp(pszUrl, "/metrics") != 0) {
        return PageAnswer(pConnection, pszUrl, &Copy, nNowNs); /* the page, or 404 */
    }
    int nLength = METRICSFormat(&Copy, &Info, nNowNs, szText, (int)sizeof szText);
    if (nLength < 0) {
        return MHD_NO;
    }
    return MetricsReply(pConnection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                        szText, (size_t)nLength, METRICS_POLICY_NONE);
}

int METRICSStart(const char* pszAddress, const METRICSINFO* pInfo, char* pszMessage,
                 int nMessageSize) {
    struct sockaddr_storage Address;
    int nLength = 0;

    if (pDaemon != NULL) {
        MetricsReason(pszMessage, nMessageSize, "%s", "already serving");
        return -3;
    }
    if (!METRICSParseAddress(pszAddress, &Address, (int)sizeof Address, &nLength, pszMessage,
                             nMessageSize)) {
        return -1;
    }
    if (!LoadHttpLibrary(pszMessage, nMessageSize)) {
        return -3;
    }
    /* A client that went away must never raise SIGPIPE: the library must write with
     * MSG_NOSIGNAL. */
    if (Http.IsFeatureSupported(MHD_FEATURE_AUTOSUPPRESS_SIGPIPE) != MHD_YES) {
        MetricsReason(pszMessage, nMessageSize, "%s",
                      "the HTTP library cannot keep SIGPIPE from the process");
        return -3;
    }

    int fd = socket(Address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        MetricsReason(pszMessage, nMessageSize, "%s", strerror(errno));
        return -2;
    }
    int nOn = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn); /* a restart finds it free */
    socklen_t nBound = sizeof Address;
    if (bind(fd, (struct sockaddr*)&Address, (socklen_t)nLength) != 0 ||
        listen(fd, METRICS_LISTEN_BACKLOG) != 0 ||
        getsockname(fd, (struct sockaddr*)&Address, &nBound) != 0) {
        MetricsReason(pszMessage, nMessageSize, "%s", strerror(errno));
        close(fd);
        return -2;
    }

    snprintf(szVersion, sizeof szVersion, "%s", pInfo->pszVersion);
    Info.pszVersion = szVersion;
    Info.fStartTime = pInfo->fStartTime;
    memset(&Snapshot, 0, sizeof Snapshot);
    PageStart(pInfo->pszLogPattern);

    /* The library's thread inherits this thread's signal mask: with every signal blocked
     * there, every signal keeps going where it went before the server existed. */
    sigset_t All;
    sigset_t Previous;
    sigfillset(&All);
    pthread_sigmask(SIG_SETMASK, &All, &Previous);
    unsigned int nFlags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC;
    if (Address.ss_family == AF_INET6) {
        nFlags |= MHD_USE_IPv6;
    }
    pDaemon = Http.StartDaemon(nFlags, 0, NULL, NULL, Answer, NULL, MHD_OPTION_LISTEN_SOCKET, fd,
                               MHD_OPTION_CONNECTION_LIMIT, (unsigned int)METRICS_MAX_CONNECTIONS,
                               MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)METRICS_REQUEST_MEMORY,
                               MHD_OPTION_CONNECTION_TIMEOUT, (unsigned int)METRICS_IDLE_SECONDS,
                               MHD_OPTION_END);
    pthread_sigmask(SIG_SETMASK, &Previous, NULL);
    if (pDaemon == NULL) {
        close(fd);
        MetricsReason(pszMessage, nMessageSize, "%s", "the HTTP server could not start");
        return -3;
    }
    NameAddress(&Address);
    return 0;
}

const char* METRICSAddress(void) {
    return szAddress;
}

void METRICSPublish(const METRICSSNAPSHOT* pSnapshot) {
    if (pDaemon == NULL) {
        return;
    }
    pthread_mutex_lock(&SnapshotLock);
    Snapshot = *pSnapshot;
    pthread_mutex_unlock(&SnapshotLock);
}

void METRICSStop(void) {
    if (pDaemon == NULL) {
        return;
    }
    Http.StopDaemon(pDaemon); /* closes the connections and the listening socket */
    pDaemon = NULL;
    PageStop();
    szAddress[0] = '\0';
}

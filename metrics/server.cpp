/* The HTTP side: the listening socket, opened here so that a refusal names the system's error,
 * and the HTTP library's daemon on it, run by one thread of the server's own from an epoll
 * loop. The loop is the server's so that it can give every request head a deadline: the
 * library's own time limit counts silence only, and a client that sends a byte now and then
 * would hold its connection for ever. A connection whose head is not complete in time is shut,
 * and the library then closes it as one the client closed.
 *
 * The library is loaded when the server starts, not linked: a run without --metrics never runs
 * any of its code (its start-up code reads the clock, for one), and crv runs on a machine
 * without it as long as it is not asked to serve. */
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "metrics/metrics.h"
#include "metrics/page.h"
#include "metrics/reason.h"

/* The library's operations that the server uses, found when it is loaded. */
typedef struct {
    decltype(&MHD_is_feature_supported) IsFeatureSupported;
    decltype(&MHD_start_daemon) StartDaemon;
    decltype(&MHD_stop_daemon) StopDaemon;
    decltype(&MHD_create_response_from_buffer) CreateResponseFromBuffer;
    decltype(&MHD_create_response_from_buffer_with_free_callback_cls) CreateResponseSharing;
    decltype(&MHD_add_response_header) AddResponseHeader;
    decltype(&MHD_queue_response) QueueResponse;
    decltype(&MHD_destroy_response) DestroyResponse;
    decltype(&MHD_lookup_connection_value) LookupConnectionValue;
    decltype(&MHD_get_connection_values_n) GetConnectionValuesN;
    decltype(&MHD_get_connection_info) GetConnectionInfo;
    decltype(&MHD_get_daemon_info) GetDaemonInfo;
    decltype(&MHD_get_timeout) GetTimeout;
    decltype(&MHD_run) Run;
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
        {(void**)&Http.CreateResponseSharing,
         "MHD_create_response_from_buffer_with_free_callback_cls"},
        {(void**)&Http.AddResponseHeader, "MHD_add_response_header"},
        {(void**)&Http.QueueResponse, "MHD_queue_response"},
        {(void**)&Http.DestroyResponse, "MHD_destroy_response"},
        {(void**)&Http.LookupConnectionValue, "MHD_lookup_connection_value"},
        {(void**)&Http.GetConnectionValuesN, "MHD_get_connection_values_n"},
        {(void**)&Http.GetConnectionInfo, "MHD_get_connection_info"},
        {(void**)&Http.GetDaemonInfo, "MHD_get_daemon_info"},
        {(void**)&Http.GetTimeout, "MHD_get_timeout"},
        {(void**)&Http.Run, "MHD_run"},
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
static const char szBadRequest[] =
    "Bad request: a header name that is not a token, a NUL in a header, or not exactly one "
    "Host.\n";

/* The serving thread, the epoll set it waits on (the library's epoll descriptor and the
 * stop's event) and the stop's event. */
static pthread_t ServeThread;
static int fdPoll = -1;
static int fdStop = -1;
static int nConnectionLimit = 0;

/* A connection as the server's loop sees it: the library's socket and when the head it is
 * receiving must be complete. Touched by the serving thread only (and by METRICSStop once the
 * thread has ended). */
typedef struct {
    int bUsed;
    int fd;
    int bInHead;         /* 1 while a request head is coming in */
    int bShut;           /* 1 once the head came too late and the socket was shut */
    int64_t nDeadlineNs; /* CLOCK_MONOTONIC time by which the head must be complete */
} CLIENT;

static CLIENT aClients[METRICS_MAX_CONNECTIONS];
static int nClientsUsed = 0; /* entries up to the last one in use: what a scan needs to look at */

static int64_t NowNs(void) {
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return (int64_t)Now.tv_sec * 1000000000 + Now.tv_nsec;
}

static CLIENT* ClientOf(struct MHD_Connection* pConnection) {
    const union MHD_ConnectionInfo* pInfo =
        Http.GetConnectionInfo(pConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return pInfo != NULL ? (CLIENT*)pInfo->socket_context : NULL;
}

static void AwaitHead(CLIENT* pClient) {
    pClient->bInHead = 1;
    pClient->nDeadlineNs = NowNs() + (int64_t)METRICS_HEAD_SECONDS * 1000000000;
}

/* A connection opened (the head's time starts) or closed (its place is free). */
static void NoteConnection(void* pUnused, struct MHD_Connection* pConnection, void** ppSocket,
                           enum MHD_ConnectionNotificationCode nCode) {
    (void)pUnused;
    if (nCode == MHD_CONNECTION_NOTIFY_CLOSED) {
        if (*ppSocket != NULL) {
            ((CLIENT*)*ppSocket)->bUsed = 0;
        }
        while (nClientsUsed > 0 && !aClients[nClientsUsed - 1].bUsed) {
            nClientsUsed--;
        }
        return;
    }
    const union MHD_ConnectionInfo* pInfo =
        Http.GetConnectionInfo(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *ppSocket = NULL;
    for (int i = 0; i < METRICS_MAX_CONNECTIONS && pInfo != NULL; i++) {
        CLIENT& c = aClients[i];
        if (!c.bUsed) {
            c = CLIENT{1, pInfo->connect_fd, 1, 0, 0};
            AwaitHead(&c);
            *ppSocket = &c;
            nClientsUsed = i + 1 > nClientsUsed ? i + 1 : nClientsUsed;
            return;
        }
    }
    if (pInfo != NULL) {
        shutdown(pInfo->connect_fd, SHUT_RDWR); /* more than the table holds: never served */
    }
}

/* A request's answer has gone out: the next head's time starts. */
static void NoteCompleted(void* pUnused, struct MHD_Connection* pConnection, void** ppRequest,
                          enum MHD_RequestTerminationCode nCode) {
    (void)pUnused;
    (void)ppRequest;
    (void)nCode;
    CLIENT* pClient = ClientOf(pConnection);
    if (pClient != NULL) {
        AwaitHead(pClient);
    }
}

/* Shuts the sockets of heads past their deadline; gives the milliseconds to the next deadline,
 * or -1 when no head is coming in. */
static int ShutLateHeads(void) {
    int64_t nNow = NowNs();
    int64_t nNext = -1;
    for (int i = 0; i < nClientsUsed; i++) {
        CLIENT& c = aClients[i];
        if (!c.bUsed || !c.bInHead || c.bShut) {
            continue;
        }
        if (c.nDeadlineNs <= nNow) {
            shutdown(c.fd, SHUT_RDWR);
            c.bShut = 1;
        } else if (nNext < 0 || c.nDeadlineNs - nNow < nNext) {
            nNext = c.nDeadlineNs - nNow;
        }
    }
    return nNext < 0 ? -1 : (int)((nNext + 999999) / 1000000);
}

static unsigned int Connections(void) {
    const union MHD_DaemonInfo* pInfo =
        Http.GetDaemonInfo(pDaemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    return pInfo != NULL ? pInfo->num_connections : 0;
}

/* The serving thread: waits for the library's sockets, a deadline or the stop, and runs the
 * library. */
static void* Serve(void* pUnused) {
    (void)pUnused;
    for (;;) {
        int nWait = ShutLateHeads();
        MHD_UNSIGNED_LONG_LONG nLibrary = 0;
        if (Http.GetTimeout(pDaemon, &nLibrary) == MHD_YES &&
            (nWait < 0 || nLibrary < (MHD_UNSIGNED_LONG_LONG)nWait)) {
            nWait = (int)nLibrary;
        }
        struct epoll_event aEvents[2];
        int n = epoll_wait(fdPoll, aEvents, 2, nWait);
        for (int i = 0; i < n; i++) {
            if (aEvents[i].data.fd == fdStop) {
                return NULL;
            }
        }
        /* A run that closed connections below the limit has the library listen again only
         * at its next run, and no socket wakes this loop for that. */
        unsigned int nBefore = Connections();
        Http.Run(pDaemon);
        if (Connections() < nBefore) {
            Http.Run(pDaemon);
        }
    }
}

/* The request head as the library parsed it, checked where the library is lenient: every
 * header name a token (a blank before the colon would make "Content-Length : 5" no length,
 * and the body a second request), no NUL in a name or a value, and one Host. */
typedef struct {
    int nHosts;
    int bBad;
} HEADCHECK;

static enum MHD_Result CheckHeader(void* pCheck, enum MHD_ValueKind nKind, const char* pszKey,
                                   size_t nKeyLength, const char* pszValue, size_t nLength) {
    static const char szToken[] =
        "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    HEADCHECK* p = (HEADCHECK*)pCheck;
    (void)nKind;
    if (nKeyLength == 0 || strspn(pszKey, szToken) != nKeyLength ||
        (pszValue != NULL && strlen(pszValue) != nLength)) {
        p->bBad = 1;
    }
    if (nKeyLength == 4 && strcasecmp(pszKey, MHD_HTTP_HEADER_HOST) == 0) {
        p->nHosts++;
    }
    return MHD_YES;
}

/* 1 when the head is fit to answer: HTTP/1.1 needs exactly one Host, HTTP/1.0 at most one. */
static int HeadIsSound(struct MHD_Connection* pConnection, const char* pszVersion) {
    HEADCHECK Check = {0, 0};
    Http.GetConnectionValuesN(pConnection, MHD_HEADER_KIND, CheckHeader, &Check);
    int bHostNeeded = strcmp(pszVersion, MHD_HTTP_VERSION_1_0) != 0;
    return !Check.bBad && Check.nHosts <= 1 && (Check.nHosts == 1 || !bHostNeeded);
}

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

/* Adds the headers every answer carries and queues it. */
static enum MHD_Result Queue(struct MHD_Connection* pConnection, unsigned int nStatus,
                             struct MHD_Response* pResponse, const char* pszType,
                             const char* pszPolicy) {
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
    if (nStatus == MHD_HTTP_BAD_REQUEST) {
        Http.AddResponseHeader(pResponse, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    if (nStatus == MHD_HTTP_SERVICE_UNAVAILABLE) {
        Http.AddResponseHeader(pResponse, MHD_HTTP_HEADER_RETRY_AFTER, "10");
    }
    enum MHD_Result nResult = Http.QueueResponse(pConnection, nStatus, pResponse);
    Http.DestroyResponse(pResponse);
    return nResult;
}

enum MHD_Result MetricsReply(struct MHD_Connection* pConnection, unsigned int nStatus,
                             const char* pszType, const char* pBody, size_t nLength,
                             const char* pszPolicy) {
    return Queue(pConnection, nStatus,
                 Http.CreateResponseFromBuffer(nLength, (void*)pBody, MHD_RESPMEM_MUST_COPY),
                 pszType, pszPolicy);
}

/* The library's call when an answer sharing a body is done with it. */
static void ReleaseBody(void* pHeld) {
    delete (std::shared_ptr<const std::string>*)pHeld;
}

enum MHD_Result MetricsReplyShared(struct MHD_Connection* pConnection, unsigned int nStatus,
                                   const char* pszType,
                                   const std::shared_ptr<const std::string>& pBody,
                                   const char* pszPolicy) {
    auto* pHeld = new (std::nothrow) std::shared_ptr<const std::string>(pBody);
    if (pHeld == NULL) {
        return MHD_NO;
    }
    struct MHD_Response* pResponse =
        Http.CreateResponseSharing(pBody->size(), (void*)pBody->data(), ReleaseBody, pHeld);
    if (pResponse == NULL) {
        delete pHeld;
    }
    return Queue(pConnection, nStatus, pResponse, pszType, pszPolicy);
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
    (void)pUpload;

    if (*ppRequest == NULL) {
        CLIENT* pClient = ClientOf(pConnection);
        if (pClient != NULL) {
            pClient->bInHead = 0; /* the head is complete */
        }
        if (!HeadIsSound(pConnection, pszVersion)) {
            return MetricsReply(pConnection, MHD_HTTP_BAD_REQUEST, "text/plain; charset=utf-8",
                                szBadRequest, sizeof szBadRequest - 1, METRICS_POLICY_NONE);
        }
    }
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
    pthread_mutex_lock(&SnapshotLock);
    Copy = Snapshot;
    pthread_mutex_unlock(&SnapshotLock);
    int64_t nNowNs = NowNs();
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

/* Descriptors open in the process now. */
static int OpenDescriptors(void) {
    DIR* pDir = opendir("/proc/self/fd");
    int n = 0;
    if (pDir != NULL) {
        while (readdir(pDir) != NULL) {
            n++;
        }
        closedir(pDir);
        return n - 3; /* ".", ".." and the directory's own */
    }
    struct rlimit Limit;
    getrlimit(RLIMIT_NOFILE, &Limit);
    for (int fd = 0; fd < 65536 && (rlim_t)fd < Limit.rlim_cur; fd++) {
        n += fcntl(fd, F_GETFD) >= 0;
    }
    return n;
}

/* Connections the server may hold: METRICS_MAX_CONNECTIONS, or fewer when the soft limit of
 * open files leaves less beside every descriptor open now and METRICS_RESERVED_DESCRIPTORS
 * (the logger's own files must always find one). */
static int ConnectionLimit(void) {
    struct rlimit Limit;
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur == RLIM_INFINITY) {
        return METRICS_MAX_CONNECTIONS;
    }
    long long nFree = (long long)Limit.rlim_cur - OpenDescriptors() - METRICS_RESERVED_DESCRIPTORS;
    return nFree < METRICS_MAX_CONNECTIONS ? (int)(nFree > 0 ? nFree : 0) : METRICS_MAX_CONNECTIONS;
}

/* Starts the serving thread with every signal blocked: every signal keeps going where it went
 * before the server existed. Gives 1, or 0 when no thread could be made. */
static int StartServing(void) {
    sigset_t All;
    sigset_t Previous;
    sigfillset(&All);
    pthread_sigmask(SIG_SETMASK, &All, &Previous);
    int nResult = pthread_create(&ServeThread, NULL, Serve, NULL);
    pthread_sigmask(SIG_SETMASK, &Previous, NULL);
    return nResult == 0;
}

/* Closes the serving loop's descriptors, and the listening socket fd unless it is -1. */
static void CloseServing(int fd) {
    for (int* p : {&fdPoll, &fdStop, &fd}) {
        if (*p >= 0) {
            close(*p);
            *p = -1;
        }
    }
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

    /* The serving loop's epoll set and stop event; then what the descriptor limit leaves for
     * connections once these, every descriptor open now and the reserve are counted. */
    fdPoll = epoll_create1(EPOLL_CLOEXEC);
    fdStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    nConnectionLimit = ConnectionLimit();
    if (fdPoll < 0 || fdStop < 0 || nConnectionLimit < 1) {
        MetricsReason(pszMessage, nMessageSize, "%s",
                      fdPoll < 0 || fdStop < 0
                          ? strerror(errno)
                          : "the limit of open files leaves no descriptor for a connection");
        CloseServing(fd);
        return -3;
    }

    snprintf(szVersion, sizeof szVersion, "%s", pInfo->pszVersion);
    Info.pszVersion = szVersion;
    Info.fStartTime = pInfo->fStartTime;
    memset(&Snapshot, 0, sizeof Snapshot);
    memset(aClients, 0, sizeof aClients);
    nClientsUsed = 0;
    PageStart(pInfo->pszLogPattern);

    unsigned int nFlags = MHD_USE_EPOLL; /* run by the server's own thread, below */
    if (Address.ss_family == AF_INET6) {
        nFlags |= MHD_USE_IPv6;
    }
    unsigned int nPerAddress = (unsigned int)nConnectionLimit / METRICS_ADDRESS_SHARE;
    pDaemon =
        Http.StartDaemon(nFlags, 0, NULL, NULL, Answer, NULL, MHD_OPTION_LISTEN_SOCKET, fd,
                         MHD_OPTION_CONNECTION_LIMIT, (unsigned int)nConnectionLimit,
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, nPerAddress > 0 ? nPerAddress : 1U,
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)METRICS_REQUEST_MEMORY,
                         MHD_OPTION_CONNECTION_TIMEOUT, (unsigned int)METRICS_IDLE_SECONDS,
                         MHD_OPTION_NOTIFY_CONNECTION, NoteConnection, NULL,
                         MHD_OPTION_NOTIFY_COMPLETED, NoteCompleted, NULL, MHD_OPTION_END);
    const union MHD_DaemonInfo* pEpoll =
        pDaemon != NULL ? Http.GetDaemonInfo(pDaemon, MHD_DAEMON_INFO_EPOLL_FD) : NULL;
    struct epoll_event Library = {};
    struct epoll_event Stop = {};
    Library.events = EPOLLIN;
    Library.data.fd = pEpoll != NULL ? pEpoll->epoll_fd : -1;
    Stop.events = EPOLLIN;
    Stop.data.fd = fdStop;
    if (pEpoll == NULL || epoll_ctl(fdPoll, EPOLL_CTL_ADD, Library.data.fd, &Library) != 0 ||
        epoll_ctl(fdPoll, EPOLL_CTL_ADD, fdStop, &Stop) != 0 || !StartServing()) {
        if (pDaemon != NULL) {
            Http.StopDaemon(pDaemon);
            pDaemon = NULL;
        }
        CloseServing(fd);
        PageStop();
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
    uint64_t nOne = 1;
    if (write(fdStop, &nOne, sizeof nOne) != (ssize_t)sizeof nOne) {
        /* an eventfd takes a write until its count is near 2^64: never here */
    }
    pthread_join(ServeThread, NULL);
    Http.StopDaemon(pDaemon); /* closes the connections and the listening socket */
    pDaemon = NULL;
    CloseServing(-1);
    PageStop();
    szAddress[0] = '\0';
}

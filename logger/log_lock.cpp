/* The log file's lock file. */
#include "logger/log_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "interrupts/platform.h"

#define LOCK_NAME_SIZE 320 /* a log file name of up to 255 characters, a dot and ".lock" */

typedef struct {
    char szName[LOCK_NAME_SIZE]; /* the log file the lock is for; "" none */
    int nFd;                     /* the lock file, locked; -1 when writing without a lock */
} LOGLOCK;

static LOGLOCK Held = {"", -1};

/* ".NAME.lock" in the directory of pszName. Gives 0 when it does not fit. */
static int LockFileName(const char* pszName, char* pszLock, size_t nSize) {
    const char* pszBase = strrchr(pszName, '/');
    int nDirectory = pszBase != NULL ? (int)(pszBase - pszName + 1) : 0;
    pszBase = pszBase != NULL ? pszBase + 1 : pszName;
    int n = snprintf(pszLock, nSize, "%.*s.%s.lock", nDirectory, pszName, pszBase);
    return n > 0 && (size_t)n < nSize;
}

/* The process id the holder wrote into the lock file, or 0 when there is none yet. */
static long HolderOf(int nFd) {
    char szText[32];
    ssize_t n = pread(nFd, szText, sizeof szText - 1, 0);
    if (n <= 0) {
        return 0;
    }
    szText[n] = '\0';
    return strtol(szText, NULL, 10);
}

/* From now on pszName is written to, locked by nFd or (nFd -1) without a lock. */
static void Hold(const char* pszName, int nFd) {
    if (Held.nFd >= 0) {
        close(Held.nFd); /* the lock of the day before goes with its descriptor */
    }
    snprintf(Held.szName, sizeof Held.szName, "%s", pszName);
    Held.nFd = nFd;
}

int LOGLOCKTake(const char* pszName, char* pszMessage, int nMessageSize) {
    if (strcmp(Held.szName, pszName) == 0) {
        return 0;
    }
    char szLock[LOCK_NAME_SIZE];
    int nFd = -1;
    if (!LockFileName(pszName, szLock, sizeof szLock)) {
        errno = ENAMETOOLONG;
    } else {
        nFd = open(szLock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    }
    if (nFd < 0) {
        fflush(stdout);
        EventLine(EVENT_WARNING,
                  "%s: no lock file (%s); nothing keeps another logger from writing to it", pszName,
                  strerror(errno));
        Hold(pszName, -1);
        return 0;
    }
    if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
        int nError = errno;
        if (nError == EWOULDBLOCK) {
            long nPid = HolderOf(nFd);
            close(nFd);
            if (nPid > 0) {
                snprintf(pszMessage, (size_t)nMessageSize, "%s: in use by another logger (pid %ld)",
                         pszName, nPid);
            } else {
                snprintf(pszMessage, (size_t)nMessageSize, "%s: in use by another logger", pszName);
            }
            return -1;
        }
        close(nFd);
        fflush(stdout);
        EventLine(EVENT_WARNING,
                  "%s: its file system takes no locks (%s); nothing keeps another logger from "
                  "writing to it",
                  pszName, strerror(nError));
        Hold(pszName, -1);
        return 0;
    }
    /* The pid for whoever is refused; a lock file that cannot take it still locks. */
    char szPid[32];
    int nLength = snprintf(szPid, sizeof szPid, "%ld\n", (long)getpid());
    if (ftruncate(nFd, 0) == 0) {
        ssize_t nIgnored = pwrite(nFd, szPid, (size_t)nLength, 0);
        (void)nIgnored;
    }
    Hold(pszName, nFd);
    return 0;
}

void LOGLOCKRelease(void) {
    if (Held.nFd >= 0) {
        close(Held.nFd);
    }
    Held.szName[0] = '\0';
    Held.nFd = -1;
}

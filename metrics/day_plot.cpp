/* A day's log file drawn for the page, kept until the file changes. */
#include "metrics/day_plot.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "plot/plot.h"

namespace {

/* One drawing kept: the day, the file it was drawn from as it was then, the picture. */
struct DRAWING {
    int nYear;
    int nYearDay;
    int bNarrow;
    dev_t nDevice;
    ino_t nInode;
    off_t nSize;
    struct timespec Modified;
    std::shared_ptr<const std::string> pSvg;
    unsigned long nLastUse;
};

/* The server answers on one thread, but the kept drawings stay consistent whatever thread
 * asks. A drawing is made under the lock: a second request for a day being drawn waits for it
 * rather than drawing it again. */
std::mutex DrawingsLock;
std::vector<DRAWING> Drawings;
unsigned long nUses = 0;
/* Bytes of the drawings alive, kept or held by answers; a drawing's last holder takes its
 * bytes off, on whatever thread lets it go. */
std::atomic<size_t> nHeldBytes{0};
size_t nLargest = 0; /* bytes of the largest drawing made: what a drawing begun may need */

std::shared_ptr<const std::string> Held(std::string&& Image) {
    Image.shrink_to_fit(); /* a drawing grows by doubling: give back what it did not use */
    size_t nBytes = Image.capacity();
    nHeldBytes += nBytes;
    return std::shared_ptr<const std::string>(new std::string(std::move(Image)),
                                              [nBytes](const std::string* p) {
                                                  nHeldBytes -= nBytes;
                                                  delete p;
                                                  malloc_trim(0);
                                              });
}

/* Makes room for nBytes more under DAYPLOT_HELD_BYTES by forgetting kept drawings no answer
 * holds, the least recently asked for first. Gives 1 when it fits. */
int MakeRoom(size_t nBytes) {
    while (nHeldBytes + nBytes > DAYPLOT_HELD_BYTES) {
        auto pOldest = Drawings.end();
        for (auto p = Drawings.begin(); p != Drawings.end(); ++p) {
            if (p->pSvg.use_count() == 1 &&
                (pOldest == Drawings.end() || p->nLastUse < pOldest->nLastUse)) {
                pOldest = p;
            }
        }
        if (pOldest == Drawings.end()) {
            return 0;
        }
        Drawings.erase(pOldest);
    }
    return 1;
}

int SameFile(const DRAWING& d, const struct stat& s) {
    return d.nDevice == s.st_dev && d.nInode == s.st_ino && d.nSize == s.st_size &&
           d.Modified.tv_sec == s.st_mtim.tv_sec && d.Modified.tv_nsec == s.st_mtim.tv_nsec;
}

/* Opens the day's file for reading without following it into anything but a regular file;
 * gives the descriptor and its status, or -1. What the name is, is looked at first: opening a
 * FIFO would let a writer blocked in opening it go on, only to meet no reader at its next write
 * (SIGPIPE), and opening a device may act on the device. For a name replaced in between, the
 * open does not block and what it opened is looked at again. */
int OpenDay(const char* pszPattern, int nYear, int nYearDay, struct stat* pStatus) {
    char szName[512];
    if (!DayLogName(pszPattern, nYear, nYearDay, szName, (int)sizeof szName) ||
        stat(szName, pStatus) != 0 || !S_ISREG(pStatus->st_mode)) {
        return -1;
    }
    int fd = open(szName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    if (fstat(fd, pStatus) != 0 || !S_ISREG(pStatus->st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int ReadAll(int fd, std::string* pText) {
    char aBuffer[65536];
    for (;;) {
        ssize_t n = read(fd, aBuffer, sizeof aBuffer);
        if (n == 0) {
            return 1;
        }
        if (n < 0) {
            return 0;
        }
        pText->append(aBuffer, (size_t)n);
    }
}

}  // namespace

int DayLogName(const char* pszPattern, int nYear, int nYearDay, char* pszName, int nSize) {
    if (pszPattern == NULL || pszPattern[0] == '\0') {
        return 0;
    }
    /* The pattern has exactly two integer conversions: the logger's check made sure. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(pszName, (size_t)nSize, pszPattern, nYear, nYearDay);
#pragma GCC diagnostic pop
    return n >= 0 && n < nSize;
}

int DayHasLog(const char* pszPattern, int nYear, int nYearDay) {
    char szName[512];
    struct stat Status;
    return DayLogName(pszPattern, nYear, nYearDay, szName, (int)sizeof szName) &&
           stat(szName, &Status) == 0 && S_ISREG(Status.st_mode);
}

int DayPlotSvg(const char* pszPattern, int nYear, int nYearDay, int bNarrow,
               std::shared_ptr<const std::string>* pSvg) {
    struct stat Status;
    int fd = OpenDay(pszPattern, nYear, nYearDay, &Status);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> Hold(DrawingsLock);
    for (DRAWING& d : Drawings) {
        if (d.nYear == nYear && d.nYearDay == nYearDay && d.bNarrow == bNarrow &&
            SameFile(d, Status)) {
            close(fd);
            d.nLastUse = ++nUses;
            *pSvg = d.pSvg;
            return 0;
        }
    }

    /* The drawing of the same day kept before is replaced: the answers still holding it keep
     * it alive until they are done. A drawing is begun only with room for the largest made
     * so far, so that a bound reached costs no drawing work. */
    for (auto p = Drawings.begin(); p != Drawings.end(); ++p) {
        if (p->nYear == nYear && p->nYearDay == nYearDay && p->bNarrow == bNarrow) {
            Drawings.erase(p);
            break;
        }
    }
    if (!MakeRoom(nLargest)) {
        close(fd);
        return -3;
    }
    std::string Text;
    int bRead = ReadAll(fd, &Text);
    close(fd);
    if (!bRead) {
        return -1;
    }
    /* Drawn from what was read: a record being appended meanwhile is a cut-short last line,
     * which the reading leaves out; the file's next change brings it in. */
    Status.st_size = (off_t)Text.size();
    std::vector<plot::LogFile> Files{plot::parseLog(Text)};
    plot::Options Options;
    Options.format = plot::Format::kSvg;
    Options.width = bNarrow ? DAYPLOT_NARROW_WIDTH : DAYPLOT_WIDTH;
    Options.height = bNarrow ? DAYPLOT_NARROW_HEIGHT : DAYPLOT_HEIGHT;
    if (bNarrow) {
        Options.fontSize = DAYPLOT_NARROW_FONT;
    }
    std::string Image;
    if (!plot::draw(plot::placeOnTimeAxis(Files), Options, Image).empty()) {
        return -2;
    }
    Image.shrink_to_fit();
    nLargest = Image.capacity() > nLargest ? Image.capacity() : nLargest;
    if (!MakeRoom(Image.capacity())) {
        return -3;
    }
    std::shared_ptr<const std::string> pImage = Held(std::move(Image));
    malloc_trim(0); /* what the drawing used on the way, given back to the system */

    DRAWING* pSlot = NULL;
    if (Drawings.size() < DAYPLOT_KEPT) {
        pSlot = &Drawings.emplace_back();
    }
    if (pSlot == NULL) {
        pSlot = &Drawings[0];
        for (DRAWING& d : Drawings) {
            if (d.nLastUse < pSlot->nLastUse) {
                pSlot = &d;
            }
        }
    }
    *pSlot = DRAWING{nYear,          nYearDay,       bNarrow, Status.st_dev, Status.st_ino,
                     Status.st_size, Status.st_mtim, pImage,  ++nUses};
    *pSvg = pImage;
    return 0;
}

void DayPlotForget(void) {
    std::lock_guard<std::mutex> Hold(DrawingsLock);
    Drawings.clear();
}

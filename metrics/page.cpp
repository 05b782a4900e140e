/* The live page, its JSON and the days' drawings. */
#include "metrics/page.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "metrics/day_plot.h"

// The heading in AnswerPage says "The last 31 days" in words, so a change here needs the same
// change there. Today counts as one of them: the loop runs from k = 0 to k = 30.
#define PAGE_DAYS 31         /* days linked on the page, today included */
// Each day tried costs one stat of a log file name, so a day's page with no neighbour at all does
// up to this many in each direction. A full leap year fits, which carries the search over a gap of
// a whole year in the logs.
#define PAGE_SEARCH_DAYS 366 /* how far a day's page looks for the day before or after */
#define NS_PER_SECOND 1000000000LL

// Set by PageStart, emptied by PageStop and read by the answers in between without a lock here, so
// neither call may run while an answer is being made. An empty pattern means no log files:
// DayLogName gives 0 for it, and with that every day counts as having none.
static std::string LogPattern;
// Filled by PageStart. It is text from the system, not from this code, so the pages put it in
// through AddEscaped and not through a plain %s.
static char szHost[256]; /* this machine's name, for telling loggers apart */

/* The drawing of a day may hold inline styles (the plot library writes its SVG so), nothing
 * else. */
static const char szPlotPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; "
    "frame-ancestors 'none'";
// The list of paths is written by hand and has to follow the comparisons in PageAnswer when a path
// is added or renamed.
static const char szNotFound[] =
    "Not found: this server has /, /readings.json, /day?day=YYYYDDD, /plot.svg?day=YYYYDDD and "
    "/metrics.\n";
static const char szNoDay[] = "Not found: no log file of that day to draw.\n";
// Sent with 503, not 404, when DayPlotSvg gives -3: the day may well have a log, and the same
// request can succeed once other answers have let go of their drawings.
static const char szBusy[] =
    "Busy: the drawings being sent take the memory kept for drawings; try again shortly.\n";

/* The page's icon: a thermometer. */
static const char szIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"7\" fill=\"#0072b2\"/>"
    "<rect x=\"12.5\" y=\"4\" width=\"7\" height=\"18\" rx=\"3.5\" fill=\"#fff\"/>"
    "<circle cx=\"16\" cy=\"23\" r=\"5.5\" fill=\"#fff\"/>"
    "<circle cx=\"16\" cy=\"23\" r=\"3.2\" fill=\"#d55e00\"/>"
    "<rect x=\"14.8\" y=\"11\" width=\"2.4\" height=\"11\" fill=\"#d55e00\"/></svg>\n";

// Appended with += and never passed to Add as a format, because the percent sign in "width:100%"
// would be read as the start of a conversion. The :empty rules draw a dash for a missing value and
// hide its unit, so the value's span must hold nothing at all, not even a blank, when there is no
// value.
static const char szStyle[] =
    ":root{--fg:#1b1b1b;--bg:#f6f6f4;--card:#fff;--line:#d4d4d0;--muted:#5a5a5a;"
    "--up:#1a7f37;--down:#b3261e}\n"
    "@media (prefers-color-scheme:dark){:root{--fg:#e8e8e6;--bg:#141414;--card:#1f1f1f;"
    "--line:#3a3a3a;--muted:#a8a8a8;--up:#56d364;--down:#ff7b72}"
    ".plotbox{background:#1f1f1f}#plot{filter:invert(.88) hue-rotate(180deg)}}\n"
    "body{margin:0;background:var(--bg);color:var(--fg);"
    "font:16px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}\n"
    "main{max-width:62rem;margin:0 auto;padding:1rem}\n"
    "@media (max-width:40rem){main{padding:.5rem}}\n"
    "h1{font-size:1.4rem;margin:.25rem 0}h2{font-size:1.1rem;margin:1.5rem 0 .5rem}\n"
    "a{color:inherit}\n"
    "#board{margin:.25rem 0;font-weight:600}\n"
    "#board.up{color:var(--up)}#board.down{color:var(--down)}\n"
    "#board::before{content:'\\25CF\\00A0' / '';}\n"
    ".sensors{display:grid;grid-template-columns:repeat(auto-fit,minmax(8.5rem,1fr));"
    "gap:.75rem;margin:1rem 0;padding:0}\n"
    ".sensors div{background:var(--card);border:1px solid var(--line);border-radius:.6rem;"
    "padding:.6rem .9rem}\n"
    "dt{color:var(--muted);font-weight:600}\n"
    "dd{margin:0;font-size:2.2rem;font-weight:600;font-variant-numeric:tabular-nums;"
    "white-space:nowrap}\n"
    ".unit{font-size:1rem;font-weight:400;color:var(--muted)}\n"
    ".value:empty::before{content:'\\2014' / 'no current value';color:var(--muted)}\n"
    ".value.stale{color:var(--muted);font-weight:400}\n"
    ".note{display:block;font-size:.85rem;font-weight:400;color:var(--muted)}\n"
    "nav{display:flex;flex-wrap:wrap;gap:.5rem 1.25rem;margin:.5rem 0 1rem}\n"
    "nav span{color:var(--muted)}\n"
    ".value:empty+.unit{display:none}\n"
    ".muted{color:var(--muted)}\n"
    "figure{margin:0}\n"
    ".plotbox{background:#fff;border:1px solid var(--line);border-radius:.6rem;"
    "overflow:hidden}\n"
    "#plot{display:block;width:100%;height:auto}\n"
    ".days{columns:18rem;padding-left:1.2rem;margin:0}\n"
    ".days li{padding:.15rem 0}\n";

/* Polls the readings once a second; redraws today's curves when records were added, at most
 * once a minute; loads the page anew when the day changes (a new day's file, new links). */
static const char szScript[] =
    "'use strict';\n"
    "const names=['DS1','DS2','DS3','DS4'];\n"
    "const plot=document.getElementById('plot');\n"
    "const shown=document.body.dataset.today;\n"
    "let records=Number(document.body.dataset.records),drawn=Date.now();\n"
    "function put(id,text){const e=document.getElementById(id);"
    "if(e.textContent!==text)e.textContent=text;return e;}\n"
    "function show(r){\n"
    " names.forEach((n,i)=>{const l=r.latest[i],v=r.sensors[i];\n"
    "  put(n,v||(l&&l.table?l.value:'')).className=v||!l?'value':'value stale';\n"
    "  put(n+'-age',l?(v?l.ago:'last at '+l.at):'');\n"
    "  put(n+'-range',l&&l.min!==null?'today '+l.min+' to '+l.max:'');});\n"
    " put('last',r.last);\n"
    " put('board',r.board).className=r.up?'up':'down';\n"
    " if(r.today!==shown){location.reload();return;}\n"
    " if(plot&&r.records!==records&&Date.now()-drawn>=60000){\n"
    "  records=r.records;drawn=Date.now();\n"
    "  for(const e of document.querySelectorAll('.plotbox source,.plotbox img'))"
    "e[e.srcset?'srcset':'src']=e.dataset.src+'&n='+records;}\n"
    "}\n"
    "async function poll(){\n"
    " try{const a=await fetch('/readings.json',{cache:'no-store'});if(a.ok)show(await a.json());}\n"
    " catch(e){put('board','The logger does not answer').className='down';}\n"
    " setTimeout(poll,1000);\n"
    "}\n"
    "setTimeout(poll,1000);\n";

/* Appends formatted text to a text being built. */
static void Add(std::string* pText, const char* pszFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Text of up to 255 bytes is formatted once in the local buffer and copied; longer text is
// formatted a second time, straight into the string. The arguments must not point into *pText,
// since growing it may move its bytes before they are read. A failed conversion (n below 0)
// appends nothing.
static void Add(std::string* pText, const char* pszFormat, ...) {
    char szPiece[256];
    va_list Args;
    va_list Again;
    va_start(Args, pszFormat);
    // The first vsnprintf uses Args up, so the second pass needs a copy taken before it.
    va_copy(Again, Args);
    int n = vsnprintf(szPiece, sizeof szPiece, pszFormat, Args);
    if (n > 0 && (size_t)n < sizeof szPiece) {
        pText->append(szPiece, (size_t)n);
    } else if (n > 0) {
        size_t nAt = pText->size();
        // vsnprintf writes a NUL after the text, so the string is grown by one byte more than the
        // text needs and cut back afterwards. With n = 300 it grows by 301, then ends 300 longer
        // than before.
        pText->resize(nAt + (size_t)n + 1);
        vsnprintf(&(*pText)[nAt], (size_t)n + 1, pszFormat, Again);
        pText->resize(nAt + (size_t)n);
    }
    va_end(Again);
    va_end(Args);
}

/* Appends text with the characters HTML gives a meaning escaped. */
static void AddEscaped(std::string* pText, const char* pszText) {
    // Works byte by byte, which is enough for UTF-8: the bytes of a multi-byte character are all
    // above 127 and match no case. The single quote passes unchanged, so the result suits element
    // text and attributes in double quotes, not attributes in single quotes.
    for (const char* p = pszText; *p != '\0'; p++) {
        switch (*p) {
            case '<':
                *pText += "&lt;";
                break;
            case '>':
                *pText += "&gt;";
                break;
            case '&':
                *pText += "&amp;";
                break;
            case '"':
                *pText += "&quot;";
                break;
            default:
                *pText += *p;
        }
    }
}

/* A duration in words: "19 s", "4 min", "3 h". */
static void Duration(long long nSeconds, char* pszText, size_t nSize) {
    // Each unit runs until the next one reaches 2, so rounding down never shows a bare "1 min" or
    // "1 h": 119 gives "119 s", 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h". A
    // negative duration, possible when the wall clock was set back, shows as "0 s".
    if (nSeconds < 120) {
        snprintf(pszText, nSize, "%lld s", nSeconds < 0 ? 0 : nSeconds);
    } else if (nSeconds < 7200) {
        snprintf(pszText, nSize, "%lld min", nSeconds / 60);
    } else {
        snprintf(pszText, nSize, "%lld h", nSeconds / 3600);
    }
}

/* A value as the table's cell shows it, blanks cut. */
static void CellText(double fValue, char* pszText, size_t nSize) {
    char szCell[64]; /* the widest float in %6.2f: 39 digits, sign, point, 2 */
    // The format pads to six characters, and strspn then counts the blanks to step over: 7.5
    // becomes "  7.50", two are skipped and "7.50" remains. A value that is not a number comes out
    // as printf's word for it, which is why the JSON sends these texts in quotes.
    snprintf(szCell, sizeof szCell, "%6.2f", fValue);
    snprintf(pszText, nSize, "%s", szCell + strspn(szCell, " "));
}

/* One sensor as the page shows it. */
typedef struct {
    char szValue[64]; /* the table's cell, blanks cut; "" when the table shows none */
    // Being current requires that the table shows the sensor, so szValue is filled whenever this
    // is 1, and AnswerJson prints it without checking. The reverse does not hold: a value still in
    // the table while the board is silent has text in szValue and 0 here.
    int bCurrent;     /* the value is current (METRICSSensorCurrent) */
    int bHave;        /* the sensor has read since the start */
    char szLast[64];  /* its last reading's value */
    char szTime[48];  /* when, in full */
    char szAt[48];    /* when, as the clock showed it (with the date on another day) */
    long long nAge;   /* seconds since */
    char szAgo[48];   /* "3 s ago" */
    int bRange;       /* it has read today */
    char szMin[64];   /* today's lowest and highest reading */
    char szMax[64];
} SENSORVIEW;

/* What the page shows, as text, computed once per answer from the snapshot. */
typedef struct {
    SENSORVIEW aSensors[METRICS_SENSORS];
    char szLast[48];  /* local time of the last reading, or "none yet" */
    char szBoard[64]; /* whether the board is up, in words */
    int bUp;
    // Seven digits and the NUL fill it exactly, for a year of four digits. The script compares
    // this text with the one its page was made with, and a difference makes it load the page
    // again.
    char szToday[8]; /* YYYYDDD of today when today has a log file, else "" */
    int nYear;       /* today, local time */
    int nYearDay;
} VIEW;

// Two clocks are at work. Dates and ages of readings come from the wall clock, read here once so
// that all sensors are measured against the same moment; whether the board is up and how long it
// has been silent come from nNowNs, which is on the same monotonic clock as nLastLineNs and does
// not jump when the time of day is set.
static void MakeView(const METRICSSNAPSHOT* s, int64_t nNowNs, VIEW* v) {
    time_t nNow = time(NULL);
    struct tm Local;
    localtime_r(&nNow, &Local);
    v->nYear = Local.tm_year + 1900;
    v->nYearDay = Local.tm_yday;
    // The same form as nDay in the snapshot, with days counted from 0: 1 January 2025 is 2025 *
    // 1000 + 0 = 2025000.
    int nToday = v->nYear * 1000 + v->nYearDay;

    // Starts below any valid time, so that -1 after the loop means no sensor has read yet and
    // szLast keeps its "none yet".
    int64_t nLast = -1;
    for (int i = 0; i < METRICS_SENSORS; i++) {
        const METRICSSENSOR* p = &s->aSensors[i];
        SENSORVIEW* pView = &v->aSensors[i];
        // The view comes in uninitialised. Clearing it gives a sensor without readings, which
        // leaves the loop early below, empty texts and zero flags, and the answers rely on both.
        memset(pView, 0, sizeof *pView);
        if (p->bShown) {
            CellText(p->fValue, pView->szValue, sizeof pView->szValue);
        }
        pView->bCurrent = METRICSSensorCurrent(s, i, nNowNs);
        pView->bHave = p->nReadings > 0;
        if (!pView->bHave) {
            continue;
        }
        if (p->nLastReading > nLast) {
            nLast = p->nLastReading;
        }
        CellText(p->fValue, pView->szLast, sizeof pView->szLast);
        struct tm At;
        time_t nAt = (time_t)p->nLastReading;
        // When the time cannot be converted, szTime and szAt stay empty from the memset and the
        // rest of the view is still filled.
        if (localtime_r(&nAt, &At) != NULL) {
            strftime(pView->szTime, sizeof pView->szTime, "%Y-%m-%d %H:%M:%S %Z", &At);
            // Both the year and the day are compared, since the same day number comes round again
            // each year. A reading from another day gets its date in szAt, because a bare time
            // would pass for today's.
            int bToday = At.tm_year + 1900 == v->nYear && At.tm_yday == v->nYearDay;
            strftime(pView->szAt, sizeof pView->szAt, bToday ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S",
                     &At);
        }
        pView->nAge = (long long)(nNow - nAt);
        char szAge[32];
        Duration(pView->nAge, szAge, sizeof szAge);
        snprintf(pView->szAgo, sizeof pView->szAgo, "%s ago", szAge);
        // The snapshot keeps the range of the day of the sensor's last reading. After midnight
        // nDay still names yesterday until the sensor reads again, and the comparison keeps
        // yesterday's extremes from being shown as today's.
        pView->bRange = p->nDay == nToday;
        if (pView->bRange) {
            CellText(p->fDayMin, pView->szMin, sizeof pView->szMin);
            CellText(p->fDayMax, pView->szMax, sizeof pView->szMax);
        }
    }
    snprintf(v->szLast, sizeof v->szLast, "none yet");
    time_t nTime = (time_t)nLast;
    // Local is overwritten here, which is harmless only because today's year and day were copied
    // into the view at the start.
    if (nLast >= 0 && localtime_r(&nTime, &Local) != NULL) {
        strftime(v->szLast, sizeof v->szLast, "%Y-%m-%d %H:%M:%S %Z", &Local);
    }

    v->bUp = METRICSBoardUp(s, nNowNs);
    // Tested before bUp, because METRICSBoardUp gives 0 for a board that has never sent a line
    // too, and nLastLineNs would then give no meaningful silence.
    if (!s->bHaveLine) {
        snprintf(v->szBoard, sizeof v->szBoard, "Waiting for the board's first line");
    } else if (v->bUp) {
        snprintf(v->szBoard, sizeof v->szBoard, "Board up: lines arriving");
    } else {
        char szSilent[32];
        // The division drops the fraction: 95.9 seconds of silence read "Board silent for 95 s",
        // and 200 seconds read "3 min".
        Duration((long long)((nNowNs - s->nLastLineNs) / NS_PER_SECOND), szSilent, sizeof szSilent);
        snprintf(v->szBoard, sizeof v->szBoard, "Board silent for %s", szSilent);
    }

    v->szToday[0] = '\0';
    // The file is looked for on every answer, so the text changes from empty to today's digits
    // soon after the day's log appears. An open page then reloads and gains the drawing it was
    // first sent without.
    if (DayHasLog(LogPattern.c_str(), v->nYear, v->nYearDay)) {
        snprintf(v->szToday, sizeof v->szToday, "%04d%03d", v->nYear, v->nYearDay);
    }
}

/* A fresh nonce for the page's one style and one script: 16 random bytes in base64. */
static void MakeNonce(char* pszNonce) {
    static const char szDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 takes three bytes at a time, so the 16 bytes are padded to 18, six full groups. The
    // last two bytes stay zero and only feed the digits that the two '=' signs replace.
    unsigned char aBytes[18] = {0};
    if (getrandom(aBytes, 16, 0) != 16) {
        /* Without the kernel's randomness, a nonce that still changes with every answer. */
        struct timespec Now;
        clock_gettime(CLOCK_MONOTONIC, &Now);
        memcpy(aBytes, &Now, sizeof Now < 16 ? sizeof Now : 16);
    }
    for (int i = 0; i < 6; i++) {
        unsigned int n =
            (unsigned int)(aBytes[3 * i] << 16 | aBytes[3 * i + 1] << 8 | aBytes[3 * i + 2]);
        for (int j = 0; j < 4; j++) {
            // Shifts of 18, 12, 6 and 0 take the four 6-bit digits of a group from its 24 bits,
            // highest first.
            pszNonce[4 * i + j] = szDigits[(n >> (18 - 6 * j)) & 63];
        }
    }
    // 16 bytes are 128 bits: 21 digits hold 126 of them and the 22nd the last two, so places 22
    // and 23 carry nothing and base64 marks them with '='. With the NUL the caller's buffer needs
    // 25 bytes.
    pszNonce[22] = '=';
    pszNonce[23] = '=';
    pszNonce[24] = '\0';
}

/* The policy of a page with its nonce: its own style and script, images and data from here. */
static void PagePolicy(const char* pszNonce, char* pszPolicy, size_t nSize) {
    // With two nonces of 24 characters the text is 204 characters long, inside the callers' 256
    // bytes. A longer policy needs larger buffers there too, as snprintf would cut its last
    // directives without a word.
    snprintf(pszPolicy, nSize,
             "default-src 'none'; script-src 'nonce-%s'; style-src 'nonce-%s'; "
             "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
             "frame-ancestors 'none'",
             pszNonce, pszNonce);
}

/* A page's start, up to and with its style: the title is "TITLE: crv on HOST". */
static void AddHead(std::string* pPage, const char* pszTitle, const char* pszNonce) {
    // The title goes in unescaped, so callers must pass text without HTML characters; the two here
    // pass a fixed word and a formatted date. The nonce must be the one given to PagePolicy for
    // the same answer, or the browser ignores the style.
    Add(pPage,
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<title>%s: crv on ",
        pszTitle);
    AddEscaped(pPage, szHost);
    Add(pPage,
        "</title>\n<link rel=\"icon\" href=\"/icon.svg\" type=\"image/svg+xml\">\n"
        "<style nonce=\"%s\">\n",
        pszNonce);
    *pPage += szStyle;
    *pPage += "</style>\n</head>\n";
}

/* A day's drawing, the narrow one on a phone's width, linked to pszLink when that is not
 * null. */
static void AddDrawing(std::string* pPage, const char* pszDay, const char* pszLink,
                       const char* pszAlt) {
    char szWide[64];
    char szNarrow[64];
    snprintf(szWide, sizeof szWide, "/plot.svg?day=%s", pszDay);
    // The ampersand is written as &amp; because the text lands in an HTML attribute; the browser
    // requests it as a plain "&".
    snprintf(szNarrow, sizeof szNarrow, "/plot.svg?day=%s&amp;size=narrow", pszDay);
    *pPage += "<div class=\"plotbox\">";
    if (pszLink != NULL) {
        Add(pPage, "<a href=\"%s\">", pszLink);
    }
    // The script builds each new address from data-src, which keeps the plain one; taking it from
    // src would pile up one more "&n=" at every redraw. The id "plot" is what the script looks for
    // before it redraws anything. The width and height let the browser keep the right space before
    // the drawing arrives.
    Add(pPage,
        "<picture><source media=\"(max-width: 40rem)\" srcset=\"%s\" data-src=\"%s\" "
        "width=\"%d\" height=\"%d\"><img id=\"plot\" src=\"%s\" data-src=\"%s\" width=\"%d\" "
        "height=\"%d\" alt=\"%s\"></picture>",
        szNarrow, szNarrow, DAYPLOT_NARROW_WIDTH, DAYPLOT_NARROW_HEIGHT, szWide, szWide,
        DAYPLOT_WIDTH, DAYPLOT_HEIGHT, pszAlt);
    *pPage += pszLink != NULL ? "</a></div>\n" : "</div>\n";
}

/* The local date of day (nYear, nYearDay) at noon (a daylight-saving change never moves noon
 * a day), normalised into *pDay; gives its time. */
static time_t DayNoon(int nYear, int nYearDay, struct tm* pDay) {
    struct tm Day = {};
    Day.tm_year = nYear - 1900;
    // Day 59 is given to mktime as 60 January, which it turns into 1 March, or 29 February in a
    // leap year, so no table of month lengths is needed.
    Day.tm_mday = 1 + nYearDay; /* mktime counts January's days on into the year */
    Day.tm_hour = 12;
    // Leaves it to mktime to find out whether daylight saving was in force on that day; a fixed 0
    // or 1 could shift the hour.
    Day.tm_isdst = -1;
    time_t nTime = mktime(&Day);
    localtime_r(&nTime, pDay);
    return nTime;
}

// Builds the page in its finished state, so that it reads correctly before the script's first poll
// and without a script at all. From then on the script rewrites the same elements from
// /readings.json, so their ids, classes and wording have to agree between this function,
// AnswerJson and szScript.
static enum MHD_Result AnswerPage(struct MHD_Connection* pConnection, const VIEW* v,
                                  const METRICSSNAPSHOT* pSnapshot) {
    char szNonce[32];
    char szPolicy[256];
    std::string Page;
    static const char* const aszNames[METRICS_SENSORS] = {"DS1", "DS2", "DS3", "DS4"};

    MakeNonce(szNonce);
    PagePolicy(szNonce, szPolicy, sizeof szPolicy);
    Page.reserve(16384);
    AddHead(&Page, "Temperatures", szNonce);
    // The script's starting point: it reloads when the day in the JSON differs from data-today,
    // and asks for a new drawing when the record count differs from data-records.
    Add(&Page, "<body data-today=\"%s\" data-records=\"%llu\">\n<main>\n", v->szToday,
        (unsigned long long)pSnapshot->nRecordsWritten);
    Page += "<h1>Temperatures</h1>\n<p class=\"muted\">crv on ";
    AddEscaped(&Page, szHost);
    Add(&Page, ", COM%d</p>\n<p id=\"board\" role=\"status\" class=\"%s\">%s</p>\n",
        pSnapshot->nPort, v->bUp ? "up" : "down", v->szBoard);
    Page += "<dl class=\"sensors\">\n";
    for (int i = 0; i < METRICS_SENSORS; i++) {
        const SENSORVIEW* p = &v->aSensors[i];
        const char* n = aszNames[i];
        // The value's span is left completely empty when the table shows nothing, which is what
        // the style's :empty rules test for.
        Add(&Page,
            "<div><dt>%s</dt><dd><span id=\"%s\" class=\"value%s\">%s</span>"
            "<span class=\"unit\"> &deg;C</span>",
            n, n, p->bCurrent ? "" : " stale", p->szValue);
        // Three cases: nothing for a sensor that has not read, "3 s ago" for a current one, and
        // "last at" with the clock time for one that is no longer current.
        Add(&Page, "<span id=\"%s-age\" class=\"note\">%s%s</span>", n,
            p->bHave && !p->bCurrent ? "last at " : "",
            !p->bHave     ? ""
            : p->bCurrent ? p->szAgo
                          : p->szAt);
        if (p->bRange) {
            Add(&Page, "<span id=\"%s-range\" class=\"note\">today %s to %s</span></dd></div>\n", n,
                p->szMin, p->szMax);
        } else {
            // The span is written even without a range, because the script looks it up by id at
            // every poll and would fail on a missing element.
            Add(&Page, "<span id=\"%s-range\" class=\"note\"></span></dd></div>\n", n);
        }
    }
    Add(&Page, "</dl>\n<p class=\"muted\">Last reading: <span id=\"last\">%s</span></p>\n",
        v->szLast);

    char szDate[32];
    struct tm Day;
    DayNoon(v->nYear, v->nYearDay, &Day);
    strftime(szDate, sizeof szDate, "%A %Y-%m-%d", &Day);
    Add(&Page, "<h2>Today, %s</h2>\n<figure>\n", szDate);
    if (v->szToday[0] != '\0') {
        char szLink[32];
        snprintf(szLink, sizeof szLink, "/day?day=%s", v->szToday);
        AddDrawing(&Page, v->szToday, szLink,
                   "Today's temperatures of the sensors against the time of day");
    } else {
        Page += "<p class=\"muted\">No log file for today yet.</p>\n";
    }
    Page += "</figure>\n<h2>The last 31 days</h2>\n<ul class=\"days\">\n";
    int nLinked = 0;
    for (int k = 0; k < PAGE_DAYS; k++) {
        // Each round starts again from today's noon and steps back k days. A day of the month of 0
        // or less is valid input for mktime: on 1 March, k = 1 gives day 0, the last day of
        // February.
        struct tm Past = Day;
        Past.tm_mday -= k;
        Past.tm_isdst = -1;
        time_t nPast = mktime(&Past);
        localtime_r(&nPast, &Past);
        char szName[512];
        // DayHasLog keeps the name it forms to itself, so DayLogName forms it once more for
        // display. It is escaped below because the pattern may hold any characters.
        if (DayHasLog(LogPattern.c_str(), Past.tm_year + 1900, Past.tm_yday) &&
            DayLogName(LogPattern.c_str(), Past.tm_year + 1900, Past.tm_yday, szName,
                       (int)sizeof szName)) {
            strftime(szDate, sizeof szDate, "%a %Y-%m-%d", &Past);
            Add(&Page, "<li><a href=\"/day?day=%04d%03d\">%s</a> <span class=\"muted\">",
                Past.tm_year + 1900, Past.tm_yday, szDate);
            AddEscaped(&Page, szName);
            Page += "</span></li>\n";
            nLinked++;
        }
    }
    if (nLinked == 0) {
        Page += "<li>No log files.</li>\n";
    }
    Add(&Page,
        "</ul>\n<p class=\"muted\">The values follow the logger's console table: a sensor's "
        "cell is empty once the table no longer shows it. While the board is silent, and after "
        "a silence until a sensor reads again, its last value is greyed. "
        "<a href=\"/metrics\">Metrics</a> for Prometheus.</p>\n</main>\n<script nonce=\"%s\">\n",
        szNonce);
    Page += szScript;
    Page += "</script>\n</body>\n</html>\n";
    return MetricsReply(pConnection, MHD_HTTP_OK, "text/html; charset=utf-8", Page.data(),
                        Page.size(), szPolicy);
}

// "sensors" holds only current values, null otherwise, while "latest" holds the last reading of
// each sensor that has ever read. The script shows the first, and falls back to the second,
// greyed, while "table" says the console still shows the value.
static enum MHD_Result AnswerJson(struct MHD_Connection* pConnection, const VIEW* v,
                                  unsigned long long nRecords) {
    /* The texts hold no quote or backslash: times, numbers and fixed words. */
    std::string Json = "{\"sensors\":[";
    for (int i = 0; i < METRICS_SENSORS; i++) {
        const SENSORVIEW* p = &v->aSensors[i];
        Json += i > 0 ? "," : "";
        if (p->bCurrent) {
            Add(&Json, "\"%s\"", p->szValue);
        } else {
            Json += "null";
        }
    }
    Json += "],\"latest\":[";
    for (int i = 0; i < METRICS_SENSORS; i++) {
        const SENSORVIEW* p = &v->aSensors[i];
        Json += i > 0 ? "," : "";
        if (!p->bHave) {
            Json += "null";
            continue;
        }
        Add(&Json,
            "{\"value\":\"%s\",\"time\":\"%s\",\"at\":\"%s\",\"age\":%lld,\"ago\":\"%s\","
            "\"table\":%s,",
            p->szLast, p->szTime, p->szAt, p->nAge, p->szAgo, p->szValue[0] ? "true" : "false");
        if (p->bRange) {
            Add(&Json, "\"min\":\"%s\",\"max\":\"%s\"}", p->szMin, p->szMax);
        } else {
            Json += "\"min\":null,\"max\":null}";
        }
    }
    // The keys are those the script reads. "today" and "records" take the same values as the
    // page's data-today and data-records, so a page just loaded sees no difference and neither
    // reloads nor redraws.
    Add(&Json, "],\"last\":\"%s\",\"up\":%s,\"board\":\"%s\",\"records\":%llu,\"today\":\"%s\"}\n",
        v->szLast, v->bUp ? "true" : "false", v->szBoard, nRecords, v->szToday);
    return MetricsReply(pConnection, MHD_HTTP_OK, "application/json", Json.data(), Json.size(),
                        METRICS_POLICY_NONE);
}

/* "YYYYDDD", exactly seven digits (nLength bytes, none of them NUL): the year and the day of
 * the year, 000 to 365. */
static int ParseDay(const char* pszDay, size_t nLength, int* pnYear, int* pnYearDay) {
    // The length test and strspn together refuse a missing value, signs, blanks and a NUL inside
    // the value before any digit is used. "2024059" gives year 2024 and day 59.
    if (pszDay == NULL || nLength != 7 || strspn(pszDay, "0123456789") != 7) {
        return 0;
    }
    *pnYear = (pszDay[0] - '0') * 1000 + (pszDay[1] - '0') * 100 + (pszDay[2] - '0') * 10 +
              (pszDay[3] - '0');
    *pnYearDay = (pszDay[4] - '0') * 100 + (pszDay[5] - '0') * 10 + (pszDay[6] - '0');
    // Days count from 0, so 365 is the last day of a leap year. Both outputs are written even when
    // the day is out of range, so callers use them only after a 1.
    return *pnYearDay <= 365;
}

/* A request's query arguments, as decoded with their lengths: one day, at most one number n
 * (which the page adds to ask for a drawing anew), at most one size=narrow, nothing else. */
typedef struct {
    int nDays;
    int nNumbers;
    int nNarrow;
    int bOther;
    const char* pszDay;
    size_t nDayLength;
} ARGUMENTS;

// Called once per query argument; it only counts and remembers, and the answers judge the totals
// afterwards, since /plot.svg and /day allow different sets. Comparing the length as well as the
// text refuses a name or value with a NUL inside, where strcmp alone would stop early and match.
static enum MHD_Result TakeArgument(void* pArguments, enum MHD_ValueKind nKind, const char* pszKey,
                                    size_t nKeyLength, const char* pszValue, size_t nLength) {
    ARGUMENTS* p = (ARGUMENTS*)pArguments;
    (void)nKind;
    if (nKeyLength == 3 && strcmp(pszKey, "day") == 0) {
        p->nDays++;
        // Only the pointer is kept, so it is good for this request alone. It is null for "day"
        // without a value, which ParseDay refuses; a repeated day overwrites it, but the count of
        // 2 then fails the request.
        p->pszDay = pszValue;
        p->nDayLength = nLength;
    } else if (nKeyLength == 1 && pszKey[0] == 'n' && pszValue != NULL && nLength <= 20 &&
               strspn(pszValue, "0123456789") == nLength) {
        p->nNumbers++;
    } else if (nKeyLength == 4 && strcmp(pszKey, "size") == 0 && pszValue != NULL && nLength == 6 &&
               strcmp(pszValue, "narrow") == 0) {
        p->nNarrow++;
    } else {
        p->bOther = 1;
    }
    // Goes on even after an unknown argument, so that the counts cover the whole query.
    return MHD_YES;
}

static enum MHD_Result AnswerPlot(struct MHD_Connection* pConnection) {
    ARGUMENTS Arguments = {0, 0, 0, 0, NULL, 0};
    int nYear = 0;
    int nYearDay = 0;
    std::shared_ptr<const std::string> pSvg;
    MetricsQueryArguments(pConnection, TakeArgument, &Arguments);
    // Stays -1 when the arguments are refused, so a malformed request ends in the same 404 as a
    // day without a log.
    int nResult = -1;
    if (!Arguments.bOther && Arguments.nDays == 1 && Arguments.nNumbers <= 1 &&
        Arguments.nNarrow <= 1 &&
        ParseDay(Arguments.pszDay, Arguments.nDayLength, &nYear, &nYearDay)) {
        // nNarrow is 0 or 1 by now, the two values DayPlotSvg expects and compares its kept
        // drawings by. The number n is not passed on: it only makes the address new to the
        // browser, and whether to draw again depends on the file.
        nResult = DayPlotSvg(LogPattern.c_str(), nYear, nYearDay, Arguments.nNarrow, &pSvg);
    }
    if (nResult == -3) {
        return MetricsReply(pConnection, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8",
                            szBusy, sizeof szBusy - 1, METRICS_POLICY_NONE);
    }
    if (nResult != 0) {
        return MetricsReply(pConnection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", szNoDay,
                            sizeof szNoDay - 1, METRICS_POLICY_NONE);
    }
    // The pointer itself is handed over, so all answers of a day share one drawing and DayPlotSvg
    // can tell, by its holders, which drawings are still in use.
    return MetricsReplyShared(pConnection, MHD_HTTP_OK, "image/svg+xml", pSvg, szPlotPolicy);
}

/* The nearest day before (nStep -1) or after (+1) the given one, at most nLimit days away,
 * that has a log file; gives 1 and the day, or 0. */
static int NearestDay(const struct tm* pDay, int nStep, int nLimit, int* pnYear, int* pnYearDay) {
    // Tries the closest day first and stops at the first with a log. A limit of 0 or less tries
    // none and gives 0.
    for (int k = 1; k <= nLimit; k++) {
        struct tm Other = *pDay;
        Other.tm_mday += nStep * k;
        Other.tm_isdst = -1;
        time_t nOther = mktime(&Other);
        localtime_r(&nOther, &Other);
        if (DayHasLog(LogPattern.c_str(), Other.tm_year + 1900, Other.tm_yday)) {
            *pnYear = Other.tm_year + 1900;
            *pnYearDay = Other.tm_yday;
            return 1;
        }
    }
    return 0;
}

/* A link to the nearest day with a log file in one direction, or the words greyed. */
static void AddDayLink(std::string* pPage, const struct tm* pDay, int nStep, int nLimit,
                       const char* pszWords) {
    int nYear = 0;
    int nYearDay = 0;
    if (NearestDay(pDay, nStep, nLimit, &nYear, &nYearDay)) {
        // The day is padded with zeros because ParseDay takes exactly seven digits: day 5 of 2024
        // becomes "2024005".
        Add(pPage, "<a id=\"%s\" href=\"/day?day=%04d%03d\">%s</a>\n",
            nStep < 0 ? "previous" : "next", nYear, nYearDay, pszWords);
    } else {
        Add(pPage, "<span id=\"%s\">%s</span>\n", nStep < 0 ? "previous" : "next", pszWords);
    }
}

/* A day's page: its drawing, the days before and after that have a log file, the way back. */
static enum MHD_Result AnswerDay(struct MHD_Connection* pConnection) {
    ARGUMENTS Arguments = {0, 0, 0, 0, NULL, 0};
    int nYear = 0;
    int nYearDay = 0;
    MetricsQueryArguments(pConnection, TakeArgument, &Arguments);
    // The order matters: DayHasLog needs the year and day that ParseDay has just written. A number
    // n or size=narrow is refused here, as they mean something only for the drawing.
    if (Arguments.bOther || Arguments.nDays != 1 || Arguments.nNumbers != 0 ||
        Arguments.nNarrow != 0 ||
        !ParseDay(Arguments.pszDay, Arguments.nDayLength, &nYear, &nYearDay) ||
        !DayHasLog(LogPattern.c_str(), nYear, nYearDay)) {
        return MetricsReply(pConnection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", szNoDay,
                            sizeof szNoDay - 1, METRICS_POLICY_NONE);
    }
    struct tm Day;
    DayNoon(nYear, nYearDay, &Day);
    time_t nNow = time(NULL);
    struct tm Today;
    localtime_r(&nNow, &Today);
    /* Days after this one up to today: a file of a day to come is not a day to go to. */
    int nToToday = (int)((DayNoon(Today.tm_year + 1900, Today.tm_yday, &Today) -
                          DayNoon(nYear, nYearDay, &Day)) /
                         86400);

    char szNonce[32];
    char szPolicy[256];
    char szDate[32];
    char szDay[24];
    std::string Page;
    MakeNonce(szNonce);
    PagePolicy(szNonce, szPolicy, sizeof szPolicy);
    strftime(szDate, sizeof szDate, "%A %Y-%m-%d", &Day);
    snprintf(szDay, sizeof szDay, "%04d%03d", nYear, nYearDay);
    Page.reserve(8192);
    AddHead(&Page, szDate, szNonce);
    Add(&Page, "<body>\n<main>\n<h1>%s</h1>\n<nav>\n", szDate);
    AddDayLink(&Page, &Day, -1, PAGE_SEARCH_DAYS, "&larr; Previous day");
    // On today's own page the limit is 0, so the words stay grey even if a file with a later date
    // exists.
    AddDayLink(&Page, &Day, +1, nToToday < PAGE_SEARCH_DAYS ? nToToday : PAGE_SEARCH_DAYS,
               "Next day &rarr;");
    Page += "<a id=\"back\" href=\"/\">Back to the live page</a>\n</nav>\n<figure>\n";
    // No link around the drawing, since this is the page that the live page's drawing leads to.
    AddDrawing(&Page, szDay, NULL, "The day's temperatures of the sensors against the time of day");
    char szName[512];
    if (DayLogName(LogPattern.c_str(), nYear, nYearDay, szName, (int)sizeof szName)) {
        Page += "<figcaption class=\"muted\">Drawn from ";
        AddEscaped(&Page, szName);
        Page += "</figcaption>\n";
    }
    Page += "</figure>\n</main>\n</body>\n</html>\n";
    return MetricsReply(pConnection, MHD_HTTP_OK, "text/html; charset=utf-8", Page.data(),
                        Page.size(), szPolicy);
}

void PageStart(const char* pszLogPattern) {
    LogPattern = pszLogPattern != NULL ? pszLogPattern : "";
    // One byte less than the buffer is offered, so the last byte keeps the zero of static storage
    // and the name is ended even where the system cuts a long one without a NUL.
    if (gethostname(szHost, sizeof szHost - 1) != 0) {
        snprintf(szHost, sizeof szHost, "this machine");
    }
}

// Paths are compared whole. The view is built only for the two answers that use it, after unknown
// paths are turned away, so a drawing, the icon or a 404 does not pay for its time conversions and
// file lookup.
enum MHD_Result PageAnswer(struct MHD_Connection* pConnection, const char* pszUrl,
                           const METRICSSNAPSHOT* pSnapshot, int64_t nNowNs) {
    if (strcmp(pszUrl, "/plot.svg") == 0) {
        return AnswerPlot(pConnection);
    }
    if (strcmp(pszUrl, "/day") == 0) {
        return AnswerDay(pConnection);
    }
    if (strcmp(pszUrl, "/icon.svg") == 0) {
        return MetricsReply(pConnection, MHD_HTTP_OK, "image/svg+xml", szIcon, sizeof szIcon - 1,
                            METRICS_POLICY_NONE);
    }
    int bPage = strcmp(pszUrl, "/") == 0;
    if (!bPage && strcmp(pszUrl, "/readings.json") != 0) {
        return MetricsReply(pConnection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                            szNotFound, sizeof szNotFound - 1, METRICS_POLICY_NONE);
    }
    VIEW View;
    MakeView(pSnapshot, nNowNs, &View);
    // Both answers are made from the same kind of view, so the page and the JSON word a given
    // state alike.
    return bPage ? AnswerPage(pConnection, &View, pSnapshot)
                 : AnswerJson(pConnection, &View, (unsigned long long)pSnapshot->nRecordsWritten);
}

void PageStop(void) {
    // Drops only the kept references; a drawing still going out lives until its answer lets go of
    // it.
    DayPlotForget();
    LogPattern.clear();
}

/* Inside the metrics module: a day's log file drawn as SVG by the plot library, for the page.
 *
 * The file's name is the logger's pattern formatted with the year and the day of the year, as
 * the logger names it; only a regular file is read. A drawing is kept per day (the last
 * DAYPLOT_KEPT days drawn) and drawn again only when the file has changed: grown, or replaced.
 * Every answer of a day shares its drawing, and the drawings alive (kept, or still going out
 * in answers) hold at most DAYPLOT_HELD_BYTES together: past that, kept ones no answer holds
 * go first, and a new drawing that still does not fit is refused. */
#pragma once

#include <memory>
#include <string>

#define DAYPLOT_KEPT 8                 /* drawings kept, the least recently asked for going first */
#define DAYPLOT_HELD_BYTES (64u << 20) /* drawings alive at once: kept and being sent */
/* The drawings' sizes, pixels: the page shows one across its width, the narrow one on a
 * phone's, where the wide one's labels would be too small to read. The narrow one is just wide
 * enough for its title, with larger labels, so that on a phone of 360 CSS pixels its smallest
 * text (the legend's ranges, two pixels under the axes' labels) is shown at 10 CSS pixels or
 * more. */
#define DAYPLOT_WIDTH 900
#define DAYPLOT_HEIGHT 450
#define DAYPLOT_NARROW_WIDTH 440
#define DAYPLOT_NARROW_HEIGHT 360
#define DAYPLOT_NARROW_FONT 15

/* Writes the name of day (nYear, nYearDay)'s log file into pszName (nSize bytes). pszPattern
 * has passed the logger's pattern check (two integer conversions, a name that fits). Gives 1,
 * or 0 when there is no pattern or the name does not fit. */
int DayLogName(const char* pszPattern, int nYear, int nYearDay, char* pszName, int nSize);

/* 1 when day (nYear, nYearDay) has a log file (a regular file), else 0. */
int DayHasLog(const char* pszPattern, int nYear, int nYearDay);

/* The drawing of day (nYear, nYearDay), narrow when bNarrow is 1: the SVG in *pSvg and 0; or -1
 * when the day has no log file that can be read, -2 when its file holds nothing to draw, -3
 * when the drawings still being sent leave no room for it under DAYPLOT_HELD_BYTES. */
int DayPlotSvg(const char* pszPattern, int nYear, int nYearDay, int bNarrow,
               std::shared_ptr<const std::string>* pSvg);

/* Forgets every drawing kept. */
void DayPlotForget(void);

/* One logger per log file: a lock file beside each day's file, ".NAME.lock" in the file's
 * directory, held with flock for as long as the logger writes that day's file, with the
 * holder's process id in it for whoever is refused. The log file itself is closed between
 * records at long intervals and read elsewhere (the line-start check, the page's drawing), and
 * a lock on its own descriptor would go with any of those closes; the lock file's descriptor
 * stays open instead. The kernel drops the lock when its holder ends, however it ends, so a
 * killed logger never keeps the file from the next one. The lock file is left in place (an
 * unlinked lock file can be taken twice, once on each of its names).
 *
 * On a file system that takes no locks (flock fails with ENOLCK or EOPNOTSUPP, as on some
 * network mounts), or where the lock file cannot be made, the logger says so once per file on
 * standard error and writes all the same: a single logger is never refused for it. */
#pragma once

/* The lock of the log file pszName, taken before the logger first writes to it (its first
 * record, or the first after a day change); holding it already takes nothing. A lock held for
 * another file is let go once this one is held. Gives 0 when the logger may write, or -1 when
 * another logger holds the file, with "NAME: in use by another logger (pid N)" in pszMessage
 * (nMessageSize bytes, no line end). */
int LOGLOCKTake(const char* pszName, char* pszMessage, int nMessageSize);

/* Lets the lock go (closes the lock file), when the program stops: its descriptor must not be
 * left to the kernel to close as the process dies (see CloseLogFile). */
void LOGLOCKRelease(void);

// Event lines: what the PC and the program running on it say on standard error about events a
// reader may look at long after (a host line lost or back, a log file made anew, a board gone
// silent). Every such line goes through here, so that all of them carry the same mark of when
// and how serious:
//
//   - standard error is the journal (JOURNAL_STREAM names its device and inode, as the service
//     manager sets it for a unit's output): the line starts with its syslog priority, "<4>",
//     and carries no time, since the journal adds its own;
//   - anywhere else (a terminal, a file, a pipe): the line starts with the local time in ISO
//     8601 with seconds and the zone's offset, "2027-01-03T04:05:06+01:00 ".
//
// Messages whose text and stream the program's own rules fix (its selection lines, its
// refusals, the log file's error, the assertion report) do not come here.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace pc {

// The syslog priorities that event lines use.
enum class EventPriority { error = 3, warning = 4, notice = 5, info = 6 };

// Writes "PREFIX TEXT\n" on standard error in a single write(2), so that lines of several
// threads never interleave; a line end inside the text is written as "\n". A signal that
// interrupts the write (the program's stop) gives up the rest of the line. Safe from any
// thread; not async-signal-safe (it reads the zone).
void writeEventLine(EventPriority priority, std::string_view text);

// Whether standard error is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool standardErrorIsJournal();

// The prefix of a line: "<N>" for the journal, else the local time of `when` and a blank.
std::string eventLinePrefix(EventPriority priority, bool journal, std::time_t when);

}  // namespace pc

#include "event_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pc {

bool standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int end = 0;
    // Two decimal numbers and nothing else: no blanks or signs, which the scan would take.
    const char* colon = std::strchr(stream, ':');
    if (!std::isdigit(static_cast<unsigned char>(stream[0])) || colon == nullptr ||
        !std::isdigit(static_cast<unsigned char>(colon[1])) ||
        std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &end) != 2 ||
        stream[end] != '\0') {
        return false;
    }
    struct stat status;
    if (::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    return static_cast<uintmax_t>(status.st_dev) == device &&
           static_cast<uintmax_t>(status.st_ino) == inode;
}

std::string eventLinePrefix(EventPriority priority, bool journal, std::time_t when) {
    char text[48];
    if (journal) {
        std::snprintf(text, sizeof text, "<%d>", static_cast<int>(priority));
        return text;
    }
    std::tm local;
    char zone[8];
    if (::localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
        std::strftime(zone, sizeof zone, "%z", &local) != 5) {
        return "";
    }
    // strftime's %z is +hhmm; ISO 8601's extended form, like the date and time, is +hh:mm.
    const std::size_t length = std::strlen(text);
    std::snprintf(text + length, sizeof text - length, "%.3s:%.2s ", zone, zone + 3);
    return text;
}

void writeEventLine(EventPriority priority, std::string_view text) {
    std::string line = eventLinePrefix(priority, standardErrorIsJournal(), std::time(nullptr));
    // One event, one line (one journal entry): a line end inside the text, from a file name
    // for instance, is written as the two characters \n.
    for (char c : text) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    const char* p = line.data();
    std::size_t left = line.size();
    // A write that a signal interrupts is not tried again: the only handlers that interrupt
    // writes are the program's stop signals and their kick, which are there to end a wait on
    // an output nobody takes, so the rest of the line is given up like any other output then.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace pc

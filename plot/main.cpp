// crv-plot: draws the temperatures of one or more daily log files as a PNG or SVG picture.
//
// Usage: crv-plot [-o OUT] [--from TIME] [--to TIME] [--ymin DEG] [--ymax DEG] LOGFILE...;
// see usage().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plot/plot.h"

namespace {

constexpr int kListedLines = 10;  // skipped lines named in full before "..."

void usage(std::FILE* stream) {
    std::fputs(
        "Usage: crv-plot [-o OUT] [--from TIME] [--to TIME] [--ymin DEG] [--ymax DEG]\n"
        "                LOGFILE...\n"
        "  Draws the temperatures of the daily log files against local time.\n"
        "  -o OUT       the picture, PNG or SVG by its name's ending (.png, .svg); by default\n"
        "               the first log file's name with .png in the current directory\n"
        "  --from TIME  start the picture at TIME, --to TIME end it there\n"
        "  TIME         HH:MM[:SS] (on the first day for --from, on the last for --to), or\n"
        "               YYYY-MM-DD HH:MM[:SS], or YYYY-DDD HH:MM[:SS] (the day as in the log)\n"
        "  --ymin DEG   the degree axis's bottom, --ymax DEG its top (degrees Celsius);\n"
        "               by default fitted to the values drawn\n"
        "  crv-plot --help shows this text, crv-plot --version the version.\n",
        stream);
}

// For mistakes in the command line: the usage text follows the message. It returns the exit
// status, so main can end with "return refuse(...)".
int refuse(const std::string& what) {
    std::fprintf(stderr, "crv-plot: %s\n", what.c_str());
    usage(stderr);
    return 1;
}

// For failures the usage text would not help with, such as an unreadable file; the exit status is
// the same as refuse() gives.
int fail(const std::string& what) {
    std::fprintf(stderr, "crv-plot: %s\n", what.c_str());
    return 1;
}

// The largest log file read. A day at interval 1 is 86,400 records (90,000 on the day the clock
// goes back), each at most 195 bytes even when every value is the widest float the logger can
// print: under 18 MB. Anything larger is no day's log, and is refused before it takes memory.
constexpr off_t kLargestLog = 64 * 1024 * 1024;
const char kTooLarge[] = "larger than 64 MiB, more than any day's log";

// Reads a log file whole into text; gives "" or why it cannot be read. Only a regular file is
// read: a FIFO would block for ever, a device such as /dev/zero never ends. What the name is,
// is looked at before it is opened, so neither is ever opened; for a name replaced in between,
// the open does not block and what it opened is looked at again.
std::string readLog(const std::string& path, std::string& text) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return std::strerror(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (status.st_size > kLargestLog) {
        return kTooLarge;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    std::string why;
    if (::fstat(fd, &status) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
    }
    char buffer[65536];
    while (why.empty()) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = std::strerror(errno);
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kLargestLog) {
            why = kTooLarge;  // it grew while it was read
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return why;
}

// Writes the whole picture or nothing: a file that could not be written whole is removed.
bool writeWhole(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // A short write is a failure; errno is kept at once because the calls below may change it.
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    int error = errno;
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here. The
    // file is closed in either case, but an earlier write error keeps its own errno.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        std::remove(path.c_str());
        errno = error;
    }
    return ok;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the ending.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "2026355.log" and "logs/2026355.log" give "2026355.png".
std::string defaultOutput(const std::string& log) {
    std::string name =
        log.substr(log.find_last_of('/') == std::string::npos ? 0 : log.find_last_of('/') + 1);
    // Only ".log" is dropped: "day.txt" becomes "day.txt.png". A bare ".log" leaves an empty name
    // and so gives "crv-plot.png".
    if (endsWith(name, ".log")) {
        name.resize(name.size() - 4);
    }
    return (name.empty() ? "crv-plot" : name) + ".png";
}

// "crv-plot: 2026355.log: 2 records skipped (lines 17, 22)", with what happened to them.
std::string skippedMessage(const std::string& name, const std::vector<int>& lines,
                           const char* what = "skipped") {
    std::ostringstream out;
    out << "crv-plot: " << name << ": " << lines.size()
        << (lines.size() == 1 ? " record " : " records ") << what
        << (lines.size() == 1 ? " (line " : " (lines ");
    for (std::size_t i = 0; i < lines.size() && i < kListedLines; ++i) {
        out << (i > 0 ? ", " : "") << lines[i];
    }
    out << (lines.size() > kListedLines ? ", ...)" : ")");
    return out.str();
}

// A degree for --ymin or --ymax: a finite decimal number.
bool degrees(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && errno == 0 && std::isfinite(value);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string output;
    std::string from;
    std::string to;
    std::string ymin;
    std::string ymax;
    std::vector<std::string> logs;
    plot::Options options;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            logs.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("crv-plot version %s\n", CORVANE_VERSION);
            return 0;
        } else if (arg == "-o" || arg == "--from" || arg == "--to" || arg == "--ymin" ||
                   arg == "--ymax") {
            if (i + 1 >= argc) {
                return refuse("'" + arg + "' needs a value");
            }
            const std::string value = argv[++i];
            if (arg == "--ymin" || arg == "--ymax") {
                double number = 0;
                if (!degrees(value, number)) {
                    return refuse(arg + " '" + value + "' is not a number of degrees");
                }
                (arg == "--ymin" ? options.ymin : options.ymax) = number;
            }
            (arg == "-o"       ? output
             : arg == "--from" ? from
             : arg == "--to"   ? to
             : arg == "--ymin" ? ymin
                               : ymax) = value;
        } else {
            return refuse("unknown option '" + arg + "'");
        }
    }
    if (logs.empty()) {
        return refuse("no log file given");
    }
    if (output.empty()) {
        output = defaultOutput(logs.front());
    }
    if (endsWith(output, ".svg")) {
        options.format = plot::Format::kSvg;
    } else if (!endsWith(output, ".png")) {
        return refuse("'" + output + "': the picture's name must end in .png or .svg");
    }
    if (options.ymin && options.ymax && *options.ymin >= *options.ymax) {
        return refuse("--ymin '" + ymin + "' is not below --ymax '" + ymax + "'");
    }

    std::vector<plot::LogFile> files;
    for (const std::string& log : logs) {
        std::string text;
        const std::string why = readLog(log, text);
        if (!why.empty()) {
            return fail(log + ": " + why);
        }
        files.push_back(plot::parseLog(text));
        if (!files.back().skippedLines.empty()) {
            std::fprintf(stderr, "%s\n", skippedMessage(log, files.back().skippedLines).c_str());
        }
        if (!files.back().distantLines.empty()) {
            std::fprintf(
                stderr, "%s\n",
                skippedMessage(log, files.back().distantLines, "left out, dated far off").c_str());
        }
    }
    const plot::Series series = plot::placeOnTimeAxis(files);

    std::string error;
    if (!from.empty() && !(options.from = plot::parseTime(from, series, false, error))) {
        return refuse("--from " + error);
    }
    if (!to.empty() && !(options.to = plot::parseTime(to, series, true, error))) {
        return refuse("--to " + error);
    }
    if (options.from && options.to && *options.from >= *options.to) {
        return refuse("--from '" + from + "' is not before --to '" + to + "'");
    }

    std::string image;
    error = plot::draw(series, options, image);
    if (!error.empty()) {
        return fail(error);
    }
    if (!writeWhole(output, image)) {
        return fail(output + ": " + std::strerror(errno));
    }
    return 0;
}

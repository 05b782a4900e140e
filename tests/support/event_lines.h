// Event lines on standard error start with the local time (or, to the journal, a priority):
// tests that compare what was said take the marks off first.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

// The length of the mark at the start of `line`: "<N>" or "YYYY-MM-DDTHH:MM:SS+hh:mm "; 0 for
// none. (Written out rather than as a std::regex, whose code GCC 12 warns about under the
// sanitizers.)
inline std::size_t eventMarkLength(const std::string& line) {
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        return 3;
    }
    static const char shape[] = "dddd-dd-ddTdd:dd:dd+dd:dd ";
    const std::size_t length = sizeof shape - 1;
    if (line.size() < length) {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const char c = line[i];
        const bool fits = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                          : shape[i] == '+' ? c == '+' || c == '-'
                                            : c == shape[i];
        if (!fits) {
            return 0;
        }
    }
    return length;
}

// The text with the mark taken off the start of every line.
inline std::string withoutEventMarks(const std::string& text) {
    std::string result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        result += line.substr(eventMarkLength(line));
        start = end;
    }
    return result;
}

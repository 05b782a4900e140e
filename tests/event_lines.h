// Event lines on standard error start with the local time (or, to the journal, a priority):
// tests that compare what was said take the marks off first.
#pragma once

#include <regex>
#include <string>

// The text with the mark taken off the start of every line.
inline std::string withoutEventMarks(const std::string& text) {
    static const std::regex mark(R"((^|\n)(<[0-7]>|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d ))");
    return std::regex_replace(text, mark, "$1");
}

#include "support/assertion_report.h"

namespace support {

namespace {

// The text with every character that a regular expression gives a meaning to escaped.
std::string RegexEscaped(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

}  // namespace

std::string AssertionReport(const std::string& source, const std::string& expression) {
    return "^Assertion failed at " + source + " line [0-9]+: " + RegexEscaped(expression) + "\n";
}

}  // namespace support

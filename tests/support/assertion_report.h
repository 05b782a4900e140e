// The system's report of a failed assertion, as the tests match it.
#pragma once

#include <string>

namespace support {

// "Assertion failed at SOURCE line N: EXPRESSION" as a regular expression for EXPECT_EXIT and
// ContainsRegex: the first line of the text, any line number, exactly the expression's text.
std::string AssertionReport(const std::string& source, const std::string& expression);

}  // namespace support

// The file name pattern check that the main program runs before the first line.
#include <gtest/gtest.h>

#include <string>

#include "logger/readings.h"

namespace {

// "%d%d" expands to at most 22 characters ("-2147483648" twice), so 233 characters of
// literal text are the most it can carry.
const std::string kLongest = std::string(233, 'a') + "%d%d";
// One character more than kLongest: 234 + 22 = 256, one past the 255 characters a name may have.
const std::string kTooLong = std::string(234, 'a') + "%d%d";

// Flags, a width and a precision are allowed on d, i, u, x, X and o. "%%" counts as literal text,
// so "log%%%d-%03d%%.csv" still holds exactly two conversions.
TEST(CheckPattern, AcceptsTwoIntegerConversionsAndLiteralText) {
    for (const char* pszPattern :
         {"%4.4d%3.3d.log", "%d%d", "log%%%d-%03d%%.csv", "data/%04d/%03d.log", "%x_%o",
          "%+05i%-3u", "%#X% #o", kLongest.c_str()}) {
        // Filled beforehand to show that an accepted pattern leaves the message buffer alone.
        char szMessage[64] = "untouched";
        EXPECT_EQ(CheckPattern(pszPattern, szMessage, sizeof szMessage), 1) << pszPattern;
        EXPECT_STREQ(szMessage, "untouched") << pszPattern;
    }
}

TEST(CheckPattern, RefusesAnythingElseNamingThePattern) {
    // A conversion of the wrong kind is reported ahead of a wrong count: "%s%d" has only one
    // integer conversion, yet the reason names "%s". The quoted text stops at the first character
    // that does not fit, so "%ld" gives "%l". Lengths are judged over the whole name: in
    // "%240d%20d" each width fits, but 240 + 20 = 260 does not.
    static const struct {
        const char* pszPattern;
        const char* pszReason;
    } aCases[] = {
        {"", "it holds 0 integer conversions, not two (year, day of the year)"},
        {"%d.log", "it holds 1 integer conversion, not two (year, day of the year)"},
        {"%d%d%d", "it holds 3 integer conversions, not two (year, day of the year)"},
        {"%%d%d", "it holds 1 integer conversion, not two (year, day of the year)"},
        {"%s%d", "\"%s\" is not an integer conversion"},
        {"%d%n", "\"%n\" is not an integer conversion"},
        {"%ld%d", "\"%l\" is not an integer conversion"},
        {"%hhd%d", "\"%h\" is not an integer conversion"},
        {"%*d%d", "\"%*\" is not an integer conversion"},
        {"%1$d%2$d", "\"%1$\" is not an integer conversion"},
        {"%c%d", "\"%c\" is not an integer conversion"},
        {"%d%.2f", "\"%.2f\" is not an integer conversion"},
        {"%'d%d", "\"%'\" is not an integer conversion"},
        {"%d%d%", "it ends inside the conversion \"%\""},
        {"%d%d%-08.", "it ends inside the conversion \"%-08.\""},
        {"%256d%d", "a name made from it can be longer than 255 characters"},
        {"%d%.256d", "a name made from it can be longer than 255 characters"},
        {"%99999999999999999999d%d", "a name made from it can be longer than 255 characters"},
        {"%240d%20d", "a name made from it can be longer than 255 characters"},
        {kTooLong.c_str(), "a name made from it can be longer than 255 characters"},
    };
    for (const auto& Case : aCases) {
        // Large enough for the longest message, which repeats all 238 characters of kTooLong, so
        // nothing is cut here.
        char szMessage[512];
        EXPECT_EQ(CheckPattern(Case.pszPattern, szMessage, sizeof szMessage), 0) << Case.pszPattern;
        EXPECT_EQ(std::string(szMessage), std::string("File name pattern \"") + Case.pszPattern +
                                              "\" refused: " + Case.pszReason);
    }
}

TEST(CheckPattern, MessageIsCutToItsBuffer) {
    // Twelve bytes leave room for 11 characters and the terminating null.
    char szMessage[12] = {};
    EXPECT_EQ(CheckPattern("%s", szMessage, sizeof szMessage), 0);
    EXPECT_STREQ(szMessage, "File name p");
    // A null pattern is refused too, and a size of 0 allows a null message buffer.
    EXPECT_EQ(CheckPattern(nullptr, nullptr, 0), 0);
}

}  // namespace

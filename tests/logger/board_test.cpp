// The board's rules of time on a clock the test drives: silent after three reading periods (at
// least 2 s), said once, and back at the next line; current values only with a fresh reading
// after a silence; the hint when nothing at all arrives for 10 s after DTR.
#include "logger/board.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/event_lines.h"

namespace {

constexpr int64_t kSecond = BOARD_NS_PER_SECOND;
constexpr int64_t kMs = kSecond / 1000;
const LOCALTIME kNoon = {2026, 355, 12, 0, 0};

class BoardTest : public testing::Test {
  protected:
    void SetUp() override {
        restart();
        testing::internal::CaptureStderr();
    }
    void TearDown() override { testing::internal::GetCapturedStderr(); }
    // What was said on standard error since the start or the last call, without the events'
    // marks.
    std::string said() {
        std::string text = withoutEventMarks(testing::internal::GetCapturedStderr());
        testing::internal::CaptureStderr();
        return text;
    }
    // A board as DTR raised it on COM1 at 0.
    void restart() {
        Board = BOARDSTATE{};
        ReadingCounts = READINGCOUNTS{};
        BOARDStart(1, 0x3F8, 4, 0);
    }
    // A line at nNowNs; with nSensor 1 to 4 a reading of that sensor, as HandleLine counts it.
    void line(int64_t nNowNs, int nSensor = 0, float fValue = 0, const LOCALTIME& Time = kNoon) {
        BOARDCharacter();
        if (nSensor > 0) {
            Sensors[nSensor - 1].fValue = fValue;
            ReadingCounts.anReadings[nSensor - 1]++;
        }
        BOARDLine(nNowNs, &Time);
    }
};

TEST_F(BoardTest, SilentAfterThreePeriodsOfAtLeastTwoSecondsSaidOnceAndBackOnce) {
    struct Case {
        int64_t period;
        int64_t window;
    };
    // The period is the median of the gaps: 1 s, 100 ms (the 2 s floor), 5 s.
    for (const Case c : {Case{kSecond, 3 * kSecond}, Case{100 * kMs, 2 * kSecond},
                         Case{5 * kSecond, 15 * kSecond}}) {
        restart();
        for (int i = 0; i < 10; i++) {
            line(i * c.period, 1 + i % 4, 20);
        }
        said();
        const int64_t last = 9 * c.period;
        EXPECT_EQ(BOARDUpWindowNs(), c.window);
        BOARDWatch(last + c.window);
        EXPECT_TRUE(BOARDIsUp(last + c.window));
        EXPECT_EQ(said(), "");
        for (int64_t t = last + c.window + 1; t < last + 10 * c.window; t += c.window / 7) {
            BOARDWatch(t);
        }
        EXPECT_FALSE(BOARDIsUp(last + c.window + 1));
        EXPECT_EQ(said(),
                  "COM1: no line for " + std::to_string(c.window / kSecond) + " s (board silent)\n")
            << "once however long it stays silent";
        line(last + 10 * c.window);
        line(last + 10 * c.window + c.period);
        EXPECT_EQ(said(), "COM1: a line again after " + std::to_string(10 * c.window / kSecond) +
                              " s (board back)\n");
    }
    // One long gap among short ones does not stretch the window.
    restart();
    for (int i = 0; i < 5; i++) {
        line(i * kSecond);
    }
    line(3600 * kSecond);
    for (int i = 1; i < 5; i++) {
        line(3600 * kSecond + i * kSecond);
    }
    EXPECT_EQ(BOARDUpWindowNs(), 3 * kSecond);
}

TEST_F(BoardTest, NothingIsSaidBeforeTheFirstLineAndASilenceNoticedLateIsStillSaid) {
    BOARDCharacter();
    BOARDWatch(600 * kSecond);
    EXPECT_FALSE(Board.bSilent) << "no first line yet: the board has not fallen silent";
    line(600 * kSecond);
    // The loop was held up elsewhere: the next line comes long after; both are said, in order.
    line(700 * kSecond);
    EXPECT_EQ(said(),
              "COM1: no line for 100 s (board silent)\n"
              "COM1: a line again after 100 s (board back)\n");
}

TEST_F(BoardTest, AfterASilenceASensorIsCurrentAgainOnlyWithAReadingOfItsOwn) {
    for (int i = 0; i < 4; i++) {
        line(i * kSecond, i + 1, 20.0f + (float)i);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(Board.aSensors[i].bFresh) << i;
    }
    BOARDWatch(10 * kSecond);
    for (int i = 0; i < 4; i++) {
        EXPECT_FALSE(Board.aSensors[i].bFresh) << i;
    }
    line(11 * kSecond);  // a version line, or any line without a reading
    EXPECT_TRUE(BOARDIsUp(11 * kSecond));
    line(12 * kSecond, 3, 30);
    const int abFresh[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(Board.aSensors[i].bFresh, abFresh[i]) << i;
    }
}

TEST_F(BoardTest, TodaysLowestAndHighestFiniteReadingStartAgainWithTheDay) {
    const float afValues[] = {21.5f, 19.25f, NAN, 23.0f, INFINITY, 20.0f};
    for (int i = 0; i < 6; i++) {
        line(i * kSecond, 2, afValues[i]);
    }
    EXPECT_EQ(Board.aSensors[1].nDay, 2026355);
    EXPECT_EQ(Board.aSensors[1].fDayMin, 19.25f);
    EXPECT_EQ(Board.aSensors[1].fDayMax, 23.0f);
    EXPECT_EQ(Board.aSensors[0].nDay, 0) << "no reading, no day";
    line(7 * kSecond, 2, 22.0f, LOCALTIME{2026, 356, 0, 0, 1});
    EXPECT_EQ(Board.aSensors[1].nDay, 2026356);
    EXPECT_EQ(Board.aSensors[1].fDayMin, 22.0f);
    EXPECT_EQ(Board.aSensors[1].fDayMax, 22.0f);
}

TEST_F(BoardTest, TheHintComesOnceTenSecondsAfterDTRWhenNothingAtAllArrived) {
    struct Case {
        const char* what;
        bool character;  // a character arrives at 5 s
        bool line;       // a whole line does
        bool hint;
    };
    for (const Case c :
         {Case{"nothing", false, false, true}, Case{"a character", true, false, false},
          Case{"a line", true, true, false}}) {
        SCOPED_TRACE(c.what);
        restart();
        BOARDStart(2, 0x2F8, 3, 1000 * kSecond);
        BOARDWatch(1005 * kSecond);
        if (c.character) {
            BOARDCharacter();
        }
        if (c.line) {
            BOARDLine(1005 * kSecond, &kNoon);
        }
        BOARDWatch(1010 * kSecond - 1);
        EXPECT_EQ(said().find("nothing received"), std::string::npos);
        for (int64_t t = 1010 * kSecond; t <= 1012 * kSecond; t += 10 * kMs) {
            BOARDWatch(t);
        }
        const std::string after = said();
        if (c.hint) {
            EXPECT_EQ(after,
                      "COM2 (2F8h, IRQ 3): nothing received 10 s after DTR was raised; check the "
                      "board's power and cable, that it is on this port and the port on this "
                      "IRQ, and that it sends at 2400 bit/s, 8N2\n");
        } else {
            EXPECT_EQ(after.find("nothing received"), std::string::npos) << after;
        }
    }
}

}  // namespace

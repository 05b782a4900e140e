// Frames on the wire as a receiver samples them: matching formats, parity, stick parity,
// framing errors, breaks and rate mismatches, one frame alone or a stretch of frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/core/line.h"

namespace {

using pc::Frame;
using pc::LineFormat;
using pc::Parity;
using pc::SampledChar;

LineFormat fmt(std::uint16_t divisor, int dataBits, Parity parity, bool twoStop = false) {
    LineFormat format;
    format.divisor = divisor;
    format.dataBits = dataBits;
    format.parity = parity;
    format.twoStopBits = twoStop;
    return format;
}

std::string text(const std::vector<SampledChar>& chars) {
    std::string out;
    for (const SampledChar& ch : chars) {
        char item[32];
        std::snprintf(item, sizeof item, "%02X%s%s%s ", ch.data, ch.parityError ? " PE" : "",
                      ch.framingError ? " FE" : "", ch.breakDetected ? " BI" : "");
        out += item;
    }
    return out.empty() ? "(nothing)" : out.substr(0, out.size() - 1);
}

std::vector<SampledChar> sample(const LineFormat& receiver, const Frame& frame) {
    SampledChar chars[pc::kMaxSampledChars];
    const int count = pc::sampleFrame(receiver, frame, chars);
    return std::vector<SampledChar>(chars, chars + count);
}

TEST(LineFormatTest, FrameLengthsCountStartDataParityAndStopBits) {
    struct Case {
        LineFormat format;
        int halfBits;
        pc::Nanos charTime;
    } cases[] = {
        {fmt(48, 8, Parity::kNone, true), 22, 4583333},    // 2400 8N2: 11 bits
        {fmt(12, 8, Parity::kNone), 20, 1041666},          // 9600 8N1
        {fmt(1, 7, Parity::kEven), 20, 86805},             // 115200 7E1
        {fmt(384, 8, Parity::kEven, true), 24, 40000000},  // 300 8E2: 12 bits
        {fmt(12, 5, Parity::kNone, true), 15, 781250},     // 1.5 stop bits with 5-bit words
        {fmt(12, 6, Parity::kNone, true), 18, 937500},     // 2 stop bits with 6-bit words
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.format.halfBitsPerFrame(), c.halfBits) << c.format.dataBits << " bits";
        EXPECT_EQ(c.format.charTime(), c.charTime) << "divisor " << c.format.divisor;
    }
    EXPECT_EQ(fmt(12, 8, Parity::kNone).bitTime(), 104166);
}

TEST(LineFormatTest, ParityBitFollowsTheParityMode) {
    struct Case {
        Parity parity;
        std::uint16_t data;
        bool bit;
    } cases[] = {
        {Parity::kOdd, 0x00, true},    {Parity::kOdd, 0x01, false},  {Parity::kEven, 0x00, false},
        {Parity::kEven, 0x07, true},   {Parity::kMark, 0x00, true},  {Parity::kMark, 0xFF, true},
        {Parity::kSpace, 0xFF, false}, {Parity::kNone, 0x01, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pc::parityBitFor(fmt(12, 8, c.parity), c.data), c.bit)
            << "parity " << static_cast<int>(c.parity) << " data " << c.data;
    }
    // Only the format's data bits count: 0x180 in 7 bits is 0x00.
    EXPECT_FALSE(pc::parityBitFor(fmt(12, 7, Parity::kEven), 0x180));
}

TEST(LineSampleTest, MatchingFormatsDecodeEveryByteCleanly) {
    const LineFormat formats[] = {
        fmt(48, 8, Parity::kNone, true), fmt(1, 8, Parity::kOdd),  fmt(12, 7, Parity::kEven),
        fmt(3, 5, Parity::kNone, true),  fmt(6, 6, Parity::kMark), fmt(96, 8, Parity::kSpace),
        fmt(0, 8, Parity::kNone),  // divisor 0: the slowest rate, still consistent at both ends
    };
    for (const LineFormat& format : formats) {
        for (int data = 0; data < (1 << format.dataBits); ++data) {
            const auto chars = sample(format, pc::makeFrame(format, static_cast<uint16_t>(data)));
            ASSERT_EQ(chars.size(), 1u) << "divisor " << format.divisor << " data " << data;
            EXPECT_EQ(chars[0].data, data);
            EXPECT_FALSE(chars[0].parityError || chars[0].framingError || chars[0].breakDetected)
                << text(chars) << " divisor " << format.divisor << " bits " << format.dataBits;
        }
    }
}

TEST(LineSampleTest, ErrorsAsTheReceiverSamplesThem) {
    const LineFormat even = fmt(12, 8, Parity::kEven);
    const LineFormat none = fmt(12, 8, Parity::kNone);
    const LineFormat mark = fmt(12, 8, Parity::kMark);
    const LineFormat space = fmt(12, 8, Parity::kSpace);
    Frame badParity = pc::makeFrame(even, 0x41);
    badParity.parityBit = !badParity.parityBit;
    Frame badStop = pc::makeFrame(none, 0x41);
    badStop.stopBitsValid = false;
    Frame brk;
    brk.format = none;
    brk.isBreak = true;

    struct Case {
        const char* name;
        LineFormat receiver;
        Frame frame;
        std::string expected;
    } cases[] = {
        {"inverted parity bit", even, badParity, "41 PE"},
        {"stop bit at space", none, badStop, "41 FE"},
        {"break, no parity", none, brk, "00 FE BI"},
        {"break, even parity: zero bits are even", even, Frame{even, 0, false, true, true},
         "00 FE BI"},
        {"break, odd parity: zero bits fail it", fmt(12, 8, Parity::kOdd),
         Frame{fmt(12, 8, Parity::kOdd), 0, false, true, true}, "00 PE FE BI"},
        // A ninth bit through stick parity: the receiver expecting the other stick value
        // flags it as a parity error.
        {"mark sent, space expected", space, pc::makeFrame(mark, 0x5A), "5A PE"},
        {"space sent, mark expected", mark, pc::makeFrame(space, 0x5A), "5A PE"},
        {"mark sent, mark expected", mark, pc::makeFrame(mark, 0x5A), "5A"},
        // A receiver expecting parity where none is sent takes the stop bit as parity and
        // the idle line after it as the stop bit.
        {"parity expected, none sent", even, pc::makeFrame(none, 0x01), "01"},
        {"parity expected, none sent, odd count", fmt(12, 8, Parity::kOdd),
         pc::makeFrame(none, 0x01), "01 PE"},
        // Fewer data bits at the receiver: bit 7 lands where it expects the stop bit.
        {"7 bits receive 8, bit 7 set", fmt(12, 7, Parity::kNone), pc::makeFrame(none, 0xC1), "41"},
        {"7 bits receive 8, bit 7 clear", fmt(12, 7, Parity::kNone), pc::makeFrame(none, 0x41),
         "41 FE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(sample(c.receiver, c.frame)), c.expected) << c.name;
    }
}

TEST(LineSampleTest, RateMismatchGivesWhatAWireWouldGive) {
    // Worked by hand from the bit streams (LSB first, S = start, P = stop):
    //  0x55 at 4800 into 9600: each sender bit covers two receiver bits; the first character
    //  reads 0 1 1 0 0 1 1 0 with its stop sample in the sender's bit 3 (space), the second
    //  starts on the falling edge into the sender's bit 5 and runs into the idle line.
    //  0x00 at 9600 into 4800: samples every other sender bit: data 0 0 0 then the stop bit
    //  and the idle line.
    //  0x55 at 9600 into 4800: every falling edge is followed by a mark at the receiver's
    //  mid start bit, so nothing is received.
    struct Case {
        const char* name;
        std::uint16_t sender;
        std::uint16_t receiver;
        std::uint16_t data;
        std::string expected;
    } cases[] = {
        {"0x55, receiver twice as fast", 24, 12, 0x55, "66 FE E6"},
        {"0x00, receiver twice as fast", 24, 12, 0x00, "00 FE BI"},
        {"0x00, receiver half as fast", 12, 24, 0x00, "F8"},
        {"0x55, receiver half as fast", 12, 24, 0x55, "(nothing)"},
    };
    for (const Case& c : cases) {
        const Frame frame = pc::makeFrame(fmt(c.sender, 8, Parity::kNone), c.data);
        EXPECT_EQ(text(sample(fmt(c.receiver, 8, Parity::kNone), frame)), c.expected) << c.name;
    }
    // Far apart rates never give more characters than the bound, and a very fast receiver
    // reports the sender's long space as a break.
    const Frame slow = pc::makeFrame(fmt(0xFFFF, 8, Parity::kNone), 0x55);
    const auto chars = sample(fmt(1, 8, Parity::kNone), slow);
    EXPECT_EQ(text(chars), "00 FE BI 00 FE BI 00 FE BI 00 FE BI 00 FE BI");
}

// A receiver at 2400 bit/s on back-to-back frames at 9600 8N1: its sample n falls on the
// sender's bit 2 + 4n of the stream, so its character takes bits from four frames: d1 of frame
// 0 (space: the start confirmed), then d5 of 0, the start bit of 1, d3 and d7 of 1, d1 and d5
// of 2, the start bit of 3, d3 of 3, and d7 of 3 as its stop bit.
TEST(LineSampleTest, ASlowerReceiverSamplesAcrossBackToBackFrames) {
    const LineFormat sender = fmt(12, 8, Parity::kNone);
    const LineFormat receiver = fmt(48, 8, Parity::kNone);
    const std::uint16_t data[] = {0x20, 0x08, 0x02, 0x08};
    std::vector<pc::TimedFrame> frames;
    for (int i = 0; i < 4; ++i) {
        frames.push_back(
            pc::TimedFrame{pc::makeFrame(sender, data[i]), 5000 + i * sender.charTime()});
    }
    pc::LineChar chars[pc::kMaxSampledChars];
    pc::Nanos resume = 0;
    pc::Nanos undecided = 0;
    // d0 1, d1 0, d2 1, d3 0, d4 1, d5 0, d6 0, d7 1, and the stop bit space.
    const int count = pc::sampleLine(receiver, frames.data(), 4, frames[0].start, frames[3].end(),
                                     chars, pc::kMaxSampledChars, &resume, &undecided);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(text({chars[0].ch}), "95 FE");
    EXPECT_EQ(chars[0].frame, 0);
    EXPECT_EQ(undecided, 0);
    // With the line known only to the end of frame 1 the character is left undecided: the
    // receiver resumes at its start bit, and its stop bit's sample lies 38 sender bits on.
    EXPECT_EQ(pc::sampleLine(receiver, frames.data(), 2, frames[0].start, frames[1].end(), chars,
                             pc::kMaxSampledChars, &resume, &undecided),
              0);
    EXPECT_EQ(resume, frames[0].start);
    EXPECT_NEAR(static_cast<double>(undecided - frames[0].start),
                static_cast<double>(38 * pc::kSecond / 9600), 10.0);
}

}  // namespace

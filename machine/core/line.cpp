#include "line.h"

#include <bit>

namespace pc {

namespace {

// The baud generator divides the 1.8432 MHz crystal by 16 x divisor. A divisor latch of 0
// loads the 16-bit counter with 0, which counts through all 65536 states, so it runs as the
// slowest rate rather than stopping (the chip documents no value for it).
Nanos divisorValue(std::uint16_t divisor) {
    return divisor == 0 ? 65536 : divisor;
}

// Time on the line is counted in half-units of 1/230400 s: one bit is 2 x divisor of them and
// a half stop bit is a whole number, so every edge and every mid-bit sample is exact.
using HalfUnits = std::int64_t;

// The sender's line level (true = mark) at time t after the falling edge of its start bit.
bool levelAt(const Frame& frame, HalfUnits t) {
    const HalfUnits halfBit = divisorValue(frame.format.divisor);
    const HalfUnits length = frame.format.halfBitsPerFrame() * halfBit;
    if (t < 0 || t >= length) {
        return true;  // idle line before and after the frame
    }
    if (frame.isBreak) {
        return false;
    }
    const HalfUnits bit = t / (2 * halfBit);
    const int dataBits = frame.format.dataBits;
    if (bit == 0) {
        return false;  // start bit
    }
    if (bit <= dataBits) {
        return ((frame.data >> (bit - 1)) & 1) != 0;
    }
    if (bit == dataBits + 1 && frame.format.parity != Parity::kNone) {
        return frame.parityBit;
    }
    return frame.stopBitsValid;
}

// Half-units in a second, and a stretch's times in them counted from its first frame's start,
// within a span far longer than the slowest character (12 bits at divisor 0, some 7 s) and
// short enough that no time in half-units overflows.
constexpr std::int64_t kHalfUnitsPerSecond = 230400;
constexpr Nanos kStretchSpan = 1000 * kSecond;

// A stretch of line: the frames at their offsets, marking between and after.
class Stretch {
  public:
    Stretch(const TimedFrame* frames, int count) : frames_(frames), count_(count) {
        for (int i = 0; i < count_; ++i) {
            offset_[i] = toHalfUnits(frames_[i].start);
            const HalfUnits halfBit = divisorValue(frames_[i].frame.format.divisor);
            length_[i] = frames_[i].frame.format.halfBitsPerFrame() * halfBit;
        }
    }

    // A time as half-units from the first frame's start (rounded: frame starts and ends in
    // nanoseconds are cut from exact half-units), and back (cut down).
    HalfUnits toHalfUnits(Nanos time) const {
        const Nanos since = time - frames_[0].start;
        const Nanos bounded =
            since > kStretchSpan ? kStretchSpan : (since < -kStretchSpan ? -kStretchSpan : since);
        const std::int64_t scaled = bounded * kHalfUnitsPerSecond;
        return (scaled + (scaled >= 0 ? kSecond / 2 : -kSecond / 2)) / kSecond;
    }
    Nanos toNanos(HalfUnits t) const {
        return frames_[0].start + t * kSecond / kHalfUnitsPerSecond;
    }

    // The frame whose bits are on the line at t, or -1 (marking).
    int frameAt(HalfUnits t) const {
        for (int i = 0; i < count_; ++i) {
            if (t >= offset_[i] && t < offset_[i] + length_[i]) {
                return i;
            }
        }
        return -1;
    }
    bool level(HalfUnits t) const {
        const int i = frameAt(t);
        return i < 0 || levelAt(frames_[i].frame, t - offset_[i]);
    }
    // The first falling edge at or after from, on any frame's bit boundaries; -1 when none.
    HalfUnits nextFallingEdge(HalfUnits from) const {
        for (int i = 0; i < count_; ++i) {
            const HalfUnits bitLength = 2 * divisorValue(frames_[i].frame.format.divisor);
            const HalfUnits first = from > offset_[i] ? from - offset_[i] : 0;
            for (HalfUnits edge = (first + bitLength - 1) / bitLength * bitLength;
                 edge < length_[i]; edge += bitLength) {
                if (level(offset_[i] + edge - 1) && !level(offset_[i] + edge)) {
                    return offset_[i] + edge;
                }
            }
        }
        return -1;
    }

  private:
    const TimedFrame* frames_;
    int count_;
    HalfUnits offset_[kMaxLineFrames] = {};
    HalfUnits length_[kMaxLineFrames] = {};
};

}  // namespace

int sampleLine(const LineFormat& receiver, const TimedFrame* frames, int count, Nanos from,
               Nanos horizon, LineChar* pOut, int maxOut, Nanos* pResume, Nanos* pUndecided) {
    *pUndecided = 0;
    *pResume = horizon;
    if (count <= 0) {
        return 0;
    }
    if (count > kMaxLineFrames) {
        count = kMaxLineFrames;
    }
    const Stretch line(frames, count);
    const HalfUnits end = line.toHalfUnits(horizon);
    const HalfUnits halfBit = divisorValue(receiver.divisor);
    const bool hasParity = receiver.parity != Parity::kNone;
    const int stopIndex = 1 + receiver.dataBits + (hasParity ? 1 : 0);
    HalfUnits hunt = line.toHalfUnits(from);
    int taken = 0;
    while (taken < maxOut) {
        const HalfUnits start = line.nextFallingEdge(hunt);
        if (start < 0 || start >= end) {
            break;
        }
        // Sample n (0 = start bit) is taken in the middle of the receiver's bit n.
        auto at = [&](int n) { return start + (2 * n + 1) * halfBit; };
        const int last = line.level(at(0)) || at(0) >= end ? 0 : stopIndex;
        if (at(last) >= end) {
            *pResume = line.toNanos(start);
            *pUndecided = line.toNanos(at(last));
            return taken;
        }
        if (last == 0) {
            hunt = start + halfBit + 1;  // false start: the line was back at mark by mid-bit
            continue;
        }
        SampledChar ch;
        bool allSpace = true;
        for (int i = 0; i < receiver.dataBits; ++i) {
            if (line.level(at(1 + i))) {
                ch.data = static_cast<std::uint8_t>(ch.data | (1u << i));
                allSpace = false;
            }
        }
        if (hasParity) {
            const bool parity = line.level(at(stopIndex - 1));
            allSpace = allSpace && !parity;
            // Against the bit a sender of the receiver's format sends with these data bits.
            ch.parityError = parity != parityBitFor(receiver, ch.data);
        }
        const bool stop = line.level(at(stopIndex));
        ch.framingError = !stop;
        ch.breakDetected = allSpace && !stop;
        pOut[taken].ch = ch;
        pOut[taken].frame = line.frameAt(start);
        ++taken;
        // The receiver looks for the next start bit from the middle of the stop bit on; after a
        // space stop bit the line must first return to mark, which a falling edge demands.
        hunt = at(stopIndex) + 1;
    }
    *pResume = hunt > line.toHalfUnits(from) ? line.toNanos(hunt) : from;
    if (*pResume > horizon) {
        *pResume = horizon;
    }
    return taken;
}

int LineFormat::halfBitsPerFrame() const {
    int halfBits = 2 * (1 + dataBits) + (parity != Parity::kNone ? 2 : 0);
    if (!twoStopBits) {
        halfBits += 2;
    } else if (dataBits == 5) {
        halfBits += 3;  // 1.5 stop bits with 5-bit words
    } else {
        halfBits += 4;
    }
    return halfBits;
}

Nanos LineFormat::bitTime() const {
    return divisorValue(divisor) * kSecond / 115200;
}

Nanos LineFormat::charTime() const {
    return halfBitsPerFrame() * divisorValue(divisor) * kSecond / (2 * 115200);
}

bool parityBitFor(const LineFormat& format, std::uint16_t data) {
    const std::uint16_t mask = static_cast<std::uint16_t>((1u << format.dataBits) - 1);
    const bool oddOnes = (std::popcount(static_cast<unsigned>(data & mask)) & 1) != 0;
    switch (format.parity) {
        case Parity::kOdd:
            return !oddOnes;  // makes the count of ones odd
        case Parity::kEven:
            return oddOnes;
        case Parity::kMark:
            return true;
        case Parity::kSpace:
        case Parity::kNone:
            return false;
    }
    return false;
}

Frame makeFrame(const LineFormat& format, std::uint16_t data) {
    Frame frame;
    frame.format = format;
    frame.format.breakOn = false;
    frame.data = static_cast<std::uint16_t>(data & ((1u << format.dataBits) - 1));
    frame.parityBit = parityBitFor(format, frame.data);
    return frame;
}

int sampleFrame(const LineFormat& receiver, const Frame& frame, SampledChar* pOut) {
    // A clean frame in the receiver's own rate and format (what nearly every frame is) samples
    // as its data, its parity bit checked: the walk along the line gives the same.
    const LineFormat& sent = frame.format;
    if (!frame.isBreak && frame.stopBitsValid && sent.divisor == receiver.divisor &&
        sent.dataBits == receiver.dataBits && sent.parity == receiver.parity &&
        sent.twoStopBits == receiver.twoStopBits) {
        SampledChar ch;
        ch.data = static_cast<std::uint8_t>(frame.data & ((1u << receiver.dataBits) - 1));
        if (receiver.parity != Parity::kNone) {
            ch.parityError = frame.parityBit != parityBitFor(receiver, ch.data);
        }
        pOut[0] = ch;
        return 1;
    }
    // Otherwise the frame is a stretch of line of its own, marking after it for as long as any
    // receiver's character lasts.
    const TimedFrame alone{frame, 0};
    LineChar chars[kMaxSampledChars];
    Nanos resume = 0;
    Nanos undecided = 0;
    const int count = sampleLine(receiver, &alone, 1, 0, kStretchSpan, chars, kMaxSampledChars,
                                 &resume, &undecided);
    for (int i = 0; i < count; ++i) {
        pOut[i] = chars[i].ch;
    }
    return count;
}

}  // namespace pc

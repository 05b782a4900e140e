#include "line.h"

namespace pc {

int LineFormat::halfBitsPerFrame() const {
    int halfBits = 2 * (1 + dataBits) + (parity != Parity::kNone ? 2 : 0);
    if (!twoStopBits) {
        halfBits += 2;
    } else if (dataBits == 5) {
        halfBits += 3;
    } else {
        halfBits += 4;
    }
    return halfBits;
}

Nanos LineFormat::bitTime() const {
    // 115200 bit/s at divisor 1; an unprogrammed divisor of 0 runs as 65536, the counter's
    // full range.
    Nanos divisorValue = divisor == 0 ? 65536 : divisor;
    return divisorValue * kSecond / 115200;
}

Nanos LineFormat::charTime() const {
    Nanos divisorValue = divisor == 0 ? 65536 : divisor;
    return halfBitsPerFrame() * divisorValue * kSecond / (2 * 115200);
}

}  // namespace pc

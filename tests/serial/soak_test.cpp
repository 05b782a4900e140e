// A null-modem soak: two open ports exchange thousands of bytes each way at full speed (line
// pacing off), and every byte sent is accounted for at the other end: received in order with
// a clean status, or lost in a receive overflow that was reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "machine/lines/null_modem.h"
#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

constexpr int kBytesEachWay = 20000;
constexpr int kChunk = 64;  // bytes offered per write call

// The receiving end of one direction. The stream sent is byte i = i mod 256. A gap in what
// arrives is allowed only where a reported overflow put it: right after the bytes that were
// queued when the report came (nothing can be queued between the drop and the report, the
// queue being full), or at a byte flagged with an overrun. A gap of fewer than 256 bytes is
// then told exactly by the next byte's value.
struct Receiver {
    int nCOM;
    long nExpected = 0;  // index of the next byte the stream should deliver
    long nReceived = 0;
    int nOverflowReports = 0;
    long nGapAt = -1;  // the received count at which a gap may come
    std::vector<std::string> problems;

    void take(const char* pBuf, const COMStat* pStat, int nCount) {
        for (int i = 0; i < nCount; ++i) {
            const int nByte = static_cast<unsigned char>(pBuf[i]);
            const bool bGapAllowed = nReceived == nGapAt || (pStat[i].nLineStatus & 0x02) != 0;
            if ((pStat[i].nLineStatus & ~0x02) != 0 || pStat[i].bBit9 != 0) {
                problems.push_back("status at " + std::to_string(nExpected));
            }
            if (nByte != (nExpected & 0xFF)) {
                if (!bGapAllowed) {
                    problems.push_back("unreported gap at " + std::to_string(nExpected));
                }
                nExpected += (nByte - nExpected) & 0xFF;
            }
            ++nExpected;
            ++nReceived;
        }
    }

    void poll() {
        char aBuf[512];
        COMStat aStat[512];
        for (;;) {
            int nUsed = std::min(COMRXQueueUsed(nCOM), 512);
            if (nUsed <= 0 && COMPorts[nCOM].nError == 0) {
                return;
            }
            int nResult = COMReadBuffer(nCOM, aBuf, aStat, std::max(nUsed, 1));
            if (nResult == -3) {
                ++nOverflowReports;
                nGapAt = nReceived + COMRXQueueUsed(nCOM);
                continue;
            }
            if (nResult != 0) {
                return;
            }
            take(aBuf, aStat, nUsed);
        }
    }
};

TEST(Soak, NullModemBothWaysEveryByteAccountedFor) {
    auto [end0, end1] = pc::NullModem::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, end0), Uart(0x2F8, 3, ChipKind::k16550A, end1)},
            /*bPacing=*/false);
    ASSERT_EQ(COMPortOpen(0, 115200, 8, 'N', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(1, 115200, 8, 'N', 1, 0, nullptr), 0);

    std::vector<char> stream(kBytesEachWay);
    for (int i = 0; i < kBytesEachWay; ++i) {
        stream[static_cast<size_t>(i)] = static_cast<char>(i);
    }
    long anSent[2] = {0, 0};
    Receiver receivers[2] = {{1}, {0}};  // what port 0 sends arrives at port 1, and back

    // Port 1 stops reading for a while: its queue of 255 fills and the rest of what arrives
    // meanwhile (fewer than 256 bytes) is dropped and reported.
    constexpr int kStallFrom = 100, kStallTo = 106;
    int nIdle = 0;
    for (int nRound = 0; nIdle < 20; ++nRound) {
        ASSERT_LT(nRound, 100000) << "no end in sight";
        for (int nSide = 0; nSide < 2; ++nSide) {
            long nLeft = kBytesEachWay - anSent[nSide];
            if (nLeft > 0) {
                int nWritten = 0;
                int nResult =
                    COMWriteBuffer(nSide, &stream[static_cast<size_t>(anSent[nSide])], nullptr,
                                   static_cast<int>(std::min<long>(nLeft, kChunk)), &nWritten);
                ASSERT_TRUE(nResult == 0 || nResult == -5) << nResult;
                anSent[nSide] += nWritten;
            }
        }
        const bool bStalled = nRound >= kStallFrom && nRound < kStallTo;
        if (!bStalled) {
            receivers[0].poll();
        }
        receivers[1].poll();
        rig.advance(200 * pc::kMicrosecond);  // FIFO time-outs

        const bool bDone = anSent[0] == kBytesEachWay && anSent[1] == kBytesEachWay &&
                           COMTXIdle(0) && COMTXIdle(1) && COMRXQueueUsed(0) == 0 &&
                           COMRXQueueUsed(1) == 0;
        nIdle = bDone ? nIdle + 1 : 0;
    }

    for (const Receiver& r : receivers) {
        SCOPED_TRACE(testing::Message() << "into port " << r.nCOM);
        EXPECT_TRUE(r.problems.empty()) << r.problems.front();
        EXPECT_EQ(r.nExpected, kBytesEachWay) << "the last byte arrived";
        EXPECT_EQ(COMPorts[r.nCOM].nError, 0);
    }
    // Port 0 kept reading and lost nothing; port 1 lost only what its stall dropped.
    EXPECT_EQ(receivers[1].nOverflowReports, 0);
    EXPECT_EQ(receivers[1].nReceived, kBytesEachWay);
    EXPECT_GE(receivers[0].nOverflowReports, 1);
    EXPECT_LT(receivers[0].nReceived, kBytesEachWay);
    EXPECT_GT(receivers[0].nReceived, kBytesEachWay - 256);
    int nRX = 0;
    COMGetStats(1, &nRX, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GE(nRX, 1);
}

}  // namespace

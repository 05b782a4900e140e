// Transmit and receive operations on open ports: result codes, status records, partial
// writes, the guarded queue sections, and the time limits counted in system timer ticks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "interrupts/timer.h"
#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

const pc::Nanos kChar9600 = support::CharTime(9600, 8, false, 1);

// A port 0 on a 16450 (one interrupt per byte) with a scripted peer.
struct Port0 {
    explicit Port0(int nBauds = 9600, bool bPacing = true, int nRXSize = 0, int nTXSize = 0)
        : peer(pc::ScriptedPeer::make()), rig({Uart(0x3F8, 4, ChipKind::k16450, peer)}, bPacing) {
        if (nRXSize != 0) {
            COMSetRXQueueSize(0, nRXSize);
        }
        if (nTXSize != 0) {
            COMSetTXQueueSize(0, nTXSize);
        }
        open = COMPortOpen(0, nBauds, 8, 'N', 1, 0, nullptr);
    }
    std::shared_ptr<pc::ScriptedPeer> peer;
    Rig rig;
    int open;
};

// A receive operation as a table entry: the result, with the byte taken (if any) in *pChar.
struct ReceiveOp {
    const char* pName;
    std::function<int(char* pChar, COMStat* pStat)> call;
    int nWhenEmpty;
    bool bTakes;  // false: the byte stays first in the queue
};

std::vector<ReceiveOp> ReceiveOps() {
    return {
        {"COMReadChar", [](char* p, COMStat* s) { return COMReadChar(0, p, s); }, -4, true},
        {"COMReadBuffer", [](char* p, COMStat* s) { return COMReadBuffer(0, p, s, 1); }, -4, true},
        {"COMPeekChar", [](char* p, COMStat* s) { return COMPeekChar(0, p, s); }, -4, false},
        {"COMReadCharTimeOut", [](char* p, COMStat* s) { return COMReadCharTimeOut(0, p, s, 100); },
         -4, true},
        {"COMReadBufferTimeOut",
         [](char* p, COMStat* s) { return COMReadBufferTimeOut(0, p, s, 1, nullptr, 100); }, -6,
         true},
    };
}

TEST(Transfer, EveryReceiveOperationReportsEmptyOverflowAndData) {
    Port0 port(9600, true, 4);
    ASSERT_EQ(port.open, 0);
    for (const ReceiveOp& op : ReceiveOps()) {
        SCOPED_TRACE(op.pName);
        COMClearRXQueue(0);
        char nChar = '?';
        COMStat stat{0xAA, 0xAA};
        EXPECT_EQ(op.call(&nChar, &stat), op.nWhenEmpty);
        EXPECT_EQ(nChar, '?') << "nothing taken";

        // Six bytes into a queue of four: the overflow is reported first, once, taking
        // nothing; the queued bytes come after it.
        port.peer->send("abcdef");
        port.rig.advance(8 * kChar9600);
        ASSERT_EQ(COMPorts[0].nError, -3);
        EXPECT_EQ(op.call(&nChar, &stat), -3);
        EXPECT_EQ(nChar, '?');
        EXPECT_EQ(COMPorts[0].nError, 0);
        EXPECT_EQ(COMRXQueueUsed(0), 4);
        EXPECT_EQ(op.call(&nChar, &stat), 0);
        EXPECT_EQ(nChar, 'a');
        EXPECT_EQ(stat.nLineStatus, 0);
        EXPECT_EQ(stat.bBit9, 0);
        EXPECT_EQ(COMRXQueueUsed(0), op.bTakes ? 3 : 4);
    }
}

TEST(Transfer, ReadBufferTakesAllOrNothing) {
    Port0 port;
    ASSERT_EQ(port.open, 0);
    port.peer->send("xyz");
    port.rig.advance(4 * kChar9600);
    char aBuf[6] = {};
    EXPECT_EQ(COMReadBuffer(0, aBuf, nullptr, 5), -4);
    EXPECT_EQ(COMRXQueueUsed(0), 3);
    port.peer->send("uv");
    port.rig.advance(3 * kChar9600);
    COMStat aStat[5];
    EXPECT_EQ(COMReadBuffer(0, aBuf, aStat, 5), 0);
    EXPECT_EQ(std::string(aBuf, 5), "xyzuv");
    for (const COMStat& stat : aStat) {
        EXPECT_EQ(stat.nLineStatus, 0);
    }
    EXPECT_EQ(COMRXQueueUsed(0), 0);
    EXPECT_EQ(COMRXQueueFree(0), 255);
}

TEST(Transfer, PeekLeavesTheByteAndItsStatusFirst) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, nullptr), 0);
    peer->sendParityError('p');
    peer->send('q');
    rig.advance(3 * kChar9600);
    char nChar = 0;
    COMStat stat{};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(COMPeekChar(0, &nChar, &stat), 0);
        EXPECT_EQ(nChar, 'p');
        EXPECT_EQ(stat.nLineStatus, 0x04);
    }
    // Without a status pointer the status queue is not touched.
    const int nStatTail = COMPorts[0].RXStatQueue.nTail;
    ASSERT_EQ(COMPeekChar(0, &nChar, nullptr), 0);
    EXPECT_EQ(COMPorts[0].RXStatQueue.nTail, nStatTail);
    EXPECT_EQ(COMRXQueueUsed(0), 2);
    stat = COMStat{};
    ASSERT_EQ(COMReadChar(0, &nChar, &stat), 0);
    EXPECT_EQ(nChar, 'p');
    EXPECT_EQ(stat.nLineStatus, 0x04);
    // Reading without a status pointer skips the record with its byte.
    ASSERT_EQ(COMReadChar(0, &nChar, nullptr), 0);
    EXPECT_EQ(nChar, 'q');
    EXPECT_EQ(QUEUECalcUsed(&COMPorts[0].RXStatQueue), 0);
}

TEST(Transfer, ClearReceiveQueueKeepsAPendingOverflow) {
    Port0 port(9600, true, 2);
    ASSERT_EQ(port.open, 0);
    port.peer->send("123");
    port.rig.advance(4 * kChar9600);
    COMClearRXQueue(0);
    EXPECT_EQ(COMRXQueueUsed(0), 0);
    EXPECT_EQ(COMRXQueueFree(0), 2);
    char nChar;
    EXPECT_EQ(COMReadChar(0, &nChar, nullptr), -3);
    EXPECT_EQ(COMReadChar(0, &nChar, nullptr), -4);
}

TEST(Transfer, WriteBufferQueuesWhatFitsAndStartsTheTransmitter) {
    Port0 port(115200);
    ASSERT_EQ(port.open, 0);
    std::string data;
    for (int i = 0; i < 300; ++i) {
        data += static_cast<char>(i);
    }
    int nWritten = -1;
    EXPECT_EQ(COMWriteBuffer(0, data.data(), nullptr, 300, &nWritten), -5);
    EXPECT_EQ(nWritten, 255);
    EXPECT_EQ(COMTXIdle(0), 0);
    EXPECT_EQ(COMPorts[0].nIER, 0x0F);
    port.rig.advance(300 * support::CharTime(115200, 8, false, 1));
    EXPECT_EQ(port.peer->takeBytes(), data.substr(0, 255));
    EXPECT_EQ(COMTXIdle(0), 1);
    EXPECT_EQ(COMPorts[0].nIER, 0x0D);

    // A write that fits: 0 and the count.
    EXPECT_EQ(COMWriteBuffer(0, "hello", nullptr, 5, &nWritten), 0);
    EXPECT_EQ(nWritten, 5);
    port.rig.advance(10 * support::CharTime(115200, 8, false, 1));
    EXPECT_EQ(port.peer->takeBytes(), "hello");
}

// With the clock standing still the transmitter holds one byte and the rest waits in the
// queue: the counts, a full queue, and a discard.
TEST(Transfer, TransmitQueueCountsFullQueueAndDiscard) {
    Port0 port(9600, true, 0, 5);
    ASSERT_EQ(port.open, 0);
    EXPECT_EQ(COMWriteChar(0, 'a', nullptr), 0);  // goes straight into THR
    EXPECT_EQ(COMTXQueueUsed(0), 0);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(COMWriteChar(0, static_cast<char>('a' + k), nullptr), 0);
        EXPECT_EQ(COMTXQueueUsed(0), k);
        EXPECT_EQ(COMTXQueueFree(0), 5 - k);
    }
    EXPECT_EQ(COMWriteChar(0, 'z', nullptr), -5);
    EXPECT_EQ(COMTXQueueUsed(0), 5);
    EXPECT_EQ(COMWriteBuffer(0, "zz", nullptr, 2, nullptr), -5);

    // Discarding leaves the byte in the UART; the next transmit cause finds the queue empty.
    COMClearTXQueue(0);
    EXPECT_EQ(COMTXQueueUsed(0), 0);
    EXPECT_EQ(COMTXQueueFree(0), 5);
    EXPECT_EQ(COMTXIdle(0), 0);
    port.rig.advance(3 * kChar9600);
    EXPECT_EQ(port.peer->takeBytes(), "a");
    EXPECT_EQ(COMTXIdle(0), 1);
}

// The waiting operations, each in a state in which it cannot finish within its limit. The
// limit is nTimeOut / 50 ticks and runs out when more ticks than that have passed.
struct WaitingOp {
    const char* pName;
    std::function<int(int nTimeOut)> call;
    int nRunOut;
};

std::vector<WaitingOp> BlockedOps() {
    static char aBuf[400];
    static std::string big(400, 'b');
    return {
        {"COMReadCharTimeOut", [](int n) { return COMReadCharTimeOut(0, aBuf, nullptr, n); }, -4},
        {"COMReadBufferTimeOut",
         [](int n) { return COMReadBufferTimeOut(0, aBuf, nullptr, 5, nullptr, n); }, -6},
        {"COMWriteCharTimeOut", [](int n) { return COMWriteCharTimeOut(0, 'w', nullptr, n); }, -6},
        {"COMWriteBufferTimeOut",
         [](int n) { return COMWriteBufferTimeOut(0, big.data(), nullptr, 400, nullptr, n); }, -6},
    };
}

TEST(Transfer, TimeLimitsAreCountedInTicks) {
    Port0 port(300);  // a slow line: 33 ms a character, so sending outlasts every limit
    ASSERT_EQ(port.open, 0);
    struct {
        int nTimeOut;
        uint32_t nTicks;  // ticks that pass before the limit runs out
    } const kLimits[] = {{100, 3}, {50, 2}, {49, 1}, {1, 1}, {160, 4}};
    for (const WaitingOp& op : BlockedOps()) {
        for (const auto& limit : kLimits) {
            SCOPED_TRACE(testing::Message() << op.pName << " " << limit.nTimeOut << " ms");
            COMClearTXQueue(0);
            // The transmitter busy for seconds.
            ASSERT_EQ(COMWriteBuffer(0, std::string(200, 't').data(), nullptr, 200, nullptr), 0);
            const uint32_t nStart = nTicks;
            EXPECT_EQ(op.call(limit.nTimeOut), op.nRunOut);
            EXPECT_EQ(nTicks - nStart, limit.nTicks);
        }
    }
}

// No limit: each operation waits as long as it takes, here more than 50 ticks.
pc::ScriptedPeer* gPeer = nullptr;
void SendThree(int) {
    gPeer->send("123");
}

TEST(Transfer, MinusOneNeverRunsOut) {
    Port0 port(300);
    ASSERT_EQ(port.open, 0);
    gPeer = port.peer.get();
    char aBuf[4] = {};
    struct {
        const char* pName;
        std::function<int()> call;
    } const kCases[] = {
        {"COMReadCharTimeOut", [&] { return COMReadCharTimeOut(0, aBuf, nullptr, -1); }},
        {"COMReadBufferTimeOut",
         [&] { return COMReadBufferTimeOut(0, aBuf, nullptr, 3, nullptr, -1); }},
        {"COMWriteCharTimeOut", [] { return COMWriteCharTimeOut(0, 'w', nullptr, -1); }},
        {"COMWriteBufferTimeOut",
         [] {
             std::string data(400, 'w');
             return COMWriteBufferTimeOut(0, data.data(), nullptr, 400, nullptr, -1);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pName);
        COMClearRXQueue(0);
        COMClearTXQueue(0);
        ASSERT_EQ(COMWriteBuffer(0, std::string(100, 't').data(), nullptr, 100, nullptr), 0);
        TIMERSet(0, 3000, SendThree);  // the peer sends three bytes some 60 ticks from now
        const uint32_t nStart = nTicks;
        EXPECT_EQ(c.call(), 0);
        EXPECT_GT(nTicks - nStart, 50u);
        TIMERClear(0);
    }
}

// The limit is tested after the count in each pass: a byte that arrives together with the
// tick that ends the limit is left in the queue.
void SendNow(int) {
    gPeer->send('!');
}

TEST(Transfer, ReadCharTimeOutRunsOutEvenWithAByteJustArrived) {
    Port0 port(9600, false);  // unpaced: the byte is at the UART within the tick
    ASSERT_EQ(port.open, 0);
    gPeer = port.peer.get();
    TIMERSet(0, 0, SendNow);  // at the next tick
    char nChar = 0;
    const uint32_t nStart = nTicks;
    EXPECT_EQ(COMReadCharTimeOut(0, &nChar, nullptr, 49), -4);
    EXPECT_EQ(nTicks - nStart, 1u);
    EXPECT_EQ(COMRXQueueUsed(0), 1);
    EXPECT_EQ(COMReadChar(0, &nChar, nullptr), 0);
    EXPECT_EQ(nChar, '!');
}

TEST(Transfer, ReadBufferTimeOutTakesBytesAsTheyArrive) {
    Port0 port(9600, true, 2);  // a queue of two: taking all at the end would overflow
    ASSERT_EQ(port.open, 0);
    port.peer->send("12345");
    char aBuf[8] = {};
    COMStat aStat[8];
    int nRead = -1;
    EXPECT_EQ(COMReadBufferTimeOut(0, aBuf, aStat, 5, &nRead, 1000), 0);
    EXPECT_EQ(std::string(aBuf, 5), "12345");
    EXPECT_EQ(nRead, -1) << "not written on success";
    EXPECT_EQ(COMPorts[0].nError, 0);

    // Only three of five arrive: -6 after the limit, the three in the buffer and counted.
    port.peer->send("678");
    nRead = -1;
    EXPECT_EQ(COMReadBufferTimeOut(0, aBuf, aStat, 5, &nRead, 200), -6);
    EXPECT_EQ(nRead, 3);
    EXPECT_EQ(std::string(aBuf, 3), "678");
}

TEST(Transfer, WriteCharTimeOutWaitsForTheTransmitInterruptToGoOff) {
    Port0 port;
    ASSERT_EQ(port.open, 0);
    port.rig.spy(0).clear();
    EXPECT_EQ(COMWriteCharTimeOut(0, 'w', nullptr, 1000), 0);
    EXPECT_EQ(COMTXIdle(0), 1);
    std::vector<int> ier = port.rig.spy(0).writesTo(1);
    ASSERT_FALSE(ier.empty());
    EXPECT_EQ(ier.front(), 0x0F);
    EXPECT_EQ(ier.back(), 0x0D);
    EXPECT_EQ(port.rig.spy(0).writesTo(0), std::vector<int>{'w'});
    EXPECT_TRUE(port.rig.uart(0).shifting()) << "the UART may still be sending it";
    port.rig.advance(2 * kChar9600);
    EXPECT_EQ(port.peer->takeBytes(), "w");
}

TEST(Transfer, WriteBufferTimeOutReportsWhatIsLeft) {
    Port0 port(300, true, 0, 10);
    ASSERT_EQ(port.open, 0);
    std::string data(100, 'd');
    int nLeft = -1;
    port.rig.spy(0).clear();
    EXPECT_EQ(COMWriteBufferTimeOut(0, data.data(), nullptr, 100, &nLeft, 100), -6);
    // Every byte is either still to queue, in the queue, or handed to the UART.
    const int nHanded = static_cast<int>(port.rig.spy(0).writesTo(0).size());
    EXPECT_GT(nLeft, 0);
    EXPECT_EQ(nLeft + COMTXQueueUsed(0) + nHanded, 100);

    // Everything queued but the transmitter not done in time: 0 is left.
    COMClearTXQueue(0);
    nLeft = -1;
    EXPECT_EQ(COMWriteBufferTimeOut(0, data.data(), nullptr, 10, &nLeft, 100), -6);
    EXPECT_EQ(nLeft, 0);
    // And a write that completes does not touch pLeft.
    port.rig.advance(2 * pc::kSecond);
    nLeft = -1;
    EXPECT_EQ(COMWriteBufferTimeOut(0, "ab", nullptr, 2, &nLeft, 1000), 0);
    EXPECT_EQ(nLeft, -1);
}

// The time-limited buffer operations move bytes in pieces; each piece's status records go with
// its own bytes. Sending: 9-bit bytes through a transmit queue of 4, each with its own ninth
// bit on the line. Receiving: bytes taken as they arrive, each with its own line status.
TEST(Transfer, TimeLimitedBufferOperationsKeepEachRecordWithItsByte) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    COMSetTXQueueSize(0, 4);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, '9', 1, 0, nullptr), 0);
    COMStat aOut[10];
    for (int i = 0; i < 10; ++i) {
        aOut[i] = COMStat{0, static_cast<unsigned char>(i % 3 == 0 ? 1 : 0)};
    }
    ASSERT_EQ(COMWriteBufferTimeOut(0, "0123456789", aOut, 10, nullptr, 2000), 0);
    rig.advance(2 * support::CharTime(9600, 8, true, 1));
    const std::vector<pc::Frame> frames = peer->takeFrames();
    ASSERT_EQ(frames.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(frames[static_cast<size_t>(i)].parityBit, aOut[i].bBit9 == 1) << i;
    }

    COMPortClose(0);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, nullptr), 0);
    peer->send('a');
    peer->sendParityError('b');
    peer->send('c');
    peer->sendFramingError('d');
    char aBuf[4] = {};
    COMStat aIn[4];
    ASSERT_EQ(COMReadBufferTimeOut(0, aBuf, aIn, 4, nullptr, 1000), 0);
    EXPECT_EQ(std::string(aBuf, 4), "abcd");
    const int anStatus[4] = {0, 0x04, 0, 0x08};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(aIn[i].nLineStatus, anStatus[i]) << i;
    }
}

// On a full transmit queue the time-limited write waits for room, then for the transmitter.
TEST(Transfer, WriteCharTimeOutWaitsForRoomInAFullQueue) {
    Port0 port(9600, true, 0, 4);
    ASSERT_EQ(port.open, 0);
    ASSERT_EQ(COMWriteBuffer(0, "full", nullptr, 4, nullptr), 0);
    ASSERT_EQ(COMTXQueueFree(0), 1) << "one byte already went to the UART";
    ASSERT_EQ(COMWriteChar(0, '!', nullptr), 0);
    ASSERT_EQ(COMTXQueueFree(0), 0);
    EXPECT_EQ(COMWriteCharTimeOut(0, '?', nullptr, 1000), 0);
    port.rig.advance(2 * kChar9600);
    EXPECT_EQ(port.peer->takeBytes(), "full!?");
}

}  // namespace

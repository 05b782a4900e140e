// UART detection, the FIFO choices, thresholds and the line parameters, through the modelled
// chips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

// One UART of each kind, at the four BIOS ports in the BIOS's probing order, so they become
// ports 0 to 3.
Rig* FourKinds() {
    return new Rig({Uart(0x3F8, 4, ChipKind::k8250), Uart(0x2F8, 3, ChipKind::k16450),
                    Uart(0x3E8, 4, ChipKind::k16550), Uart(0x2E8, 3, ChipKind::k16550A)});
}

TEST(Detection, EachChipKindAndAnAbsentDevice) {
    std::unique_ptr<Rig> rig(FourKinds());
    ASSERT_EQ(COMInit(), 1);
    COMSetHardware(4, 5, 0x280);  // nothing answers there
    const std::string kLoopback = "R4 W4=10 R6 W4=1F R6 W4=00 ";
    const std::string kScratch = "R7 W7=55 R7 W7=AA R7 W7=00 ";
    struct {
        int nCOM;
        int nKind;
        std::string accesses;
    } const kCases[] = {
        {0, COM_CHIP_8250, kLoopback + "R7 W7=55 R7"},
        {1, COM_CHIP_16450, kLoopback + kScratch + "W2=01 R2 W2=00"},
        {2, COM_CHIP_16550, kLoopback + kScratch + "W2=01 R2 W2=00"},
        {3, COM_CHIP_16550A, kLoopback + kScratch + "W2=01 R2 W2=00"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.nCOM);
        rig->spy(c.nCOM).clear();
        EXPECT_EQ(COMDetectChipset(c.nCOM), c.nKind);
        EXPECT_EQ(rig->spy(c.nCOM).takeText(), c.accesses);
        EXPECT_EQ(COMPorts[c.nCOM].nChipset, 0) << "detection writes nothing into the record";
        EXPECT_FALSE(rig->uart(c.nCOM).fifoMode());
    }
    // All ones at every offset: CTS and DSR read 1 with every output off.
    EXPECT_EQ(COMDetectChipset(4), COM_CHIP_NONE);
    // A scratch value and MCR survive detection on a chip that has them.
    {
        pc::MachineLock guard(rig->machine().lock());
        rig->uart(1).ioWrite(0x2F8 + 7, 0x5A);
        rig->uart(1).ioWrite(0x2F8 + 4, 0x03);
    }
    EXPECT_EQ(COMDetectChipset(1), COM_CHIP_16450);
    EXPECT_EQ(rig->reg(1, 7), 0x5A);
    EXPECT_EQ(rig->reg(1, 4), 0x03);
}

TEST(Detection, OpeningChoosesTheFifoByChipAndParity) {
    std::unique_ptr<Rig> rig(FourKinds());
    struct {
        int nCOM;
        int nParity;
        int bFIFO;
        int bEnabled;
    } const kCases[] = {
        {0, 'N', 0, 0}, {1, 'N', 0, 0}, {2, 'N', 0, 0},
        {3, 'N', 1, 1}, {3, '9', 1, 0},  // never in 9-bit mode
        {3, 'N', 1, 1},                  // and on again when reopened with another parity
        {3, 'E', 1, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "port " << c.nCOM << " parity " << char(c.nParity));
        ASSERT_EQ(COMPortOpen(c.nCOM, 9600, 8, c.nParity, 1, 0, nullptr), 0);
        EXPECT_EQ(COMPorts[c.nCOM].bFIFO, c.bFIFO);
        EXPECT_EQ(COMHasFIFO(c.nCOM), c.bFIFO);
        EXPECT_EQ(COMIsFIFOEnabled(c.nCOM), c.bEnabled);
        EXPECT_EQ(rig->uart(c.nCOM).fifoMode(), c.bEnabled == 1);
        // Requests on chips without a usable FIFO write nothing and change nothing; so does
        // switching it on in 9-bit mode.
        if (!c.bEnabled) {
            rig->spy(c.nCOM).clear();
            COMEnableFIFO(c.nCOM);
            if (!c.bFIFO) {
                COMDisableFIFO(c.nCOM);
            }
            EXPECT_EQ(rig->spy(c.nCOM).count(), 0u);
            EXPECT_EQ(COMIsFIFOEnabled(c.nCOM), 0);
        }
        COMPortClose(c.nCOM);
        EXPECT_EQ(COMIsFIFOEnabled(c.nCOM), 0);
        EXPECT_FALSE(rig->uart(c.nCOM).fifoMode());
    }
}

TEST(Detection, ReceiveThresholdSelectsTheTriggerLevel) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    EXPECT_EQ(COMGetRXThreshold(0), 8) << "never set";
    EXPECT_EQ(COMGetTXThreshold(0), 16) << "never set";
    struct {
        int nThreshold;
        int nFCR;
    } const kCases[] = {{8, 0x87}, {1, 0x07}, {4, 0x47}, {14, 0xC7}};
    for (const auto& c : kCases) {
        COMSetRXThreshold(0, c.nThreshold);
        EXPECT_EQ(COMGetRXThreshold(0), c.nThreshold);
        ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
        std::vector<int> fcr = rig.spy(0).writesTo(2);
        // Detection's 01h and 00h, then the choice.
        ASSERT_EQ(fcr.size(), 3u);
        EXPECT_EQ(fcr[2], c.nFCR) << c.nThreshold;
        rig.spy(0).clear();
        // On an open port the FIFO can be switched off and on again; each switch first looks
        // at LSR: the transmitter is empty, and the receiver holds nothing to take.
        COMDisableFIFO(0);
        EXPECT_EQ(COMIsFIFOEnabled(0), 0);
        COMEnableFIFO(0);
        EXPECT_EQ(COMIsFIFOEnabled(0), 1);
        EXPECT_EQ(
            rig.spy(0).takeText(), "R5 R5 W2=00 R5 R5 W2=" + [&] {
                char aHex[3];
                snprintf(aHex, sizeof aHex, "%02X", c.nFCR);
                return std::string(aHex);
            }());
        COMPortClose(0);
        EXPECT_EQ(rig.spy(0).writesTo(2), std::vector<int>{0x00}) << "closing switches it off";
        rig.spy(0).clear();
    }
    COMSetTXThreshold(0, 5);
    EXPECT_EQ(COMGetTXThreshold(0), 5);
}

// The divisor latch and LCR, as the worked values give them.
TEST(Detection, LineParametersProgramDivisorAndFormat) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    struct {
        int nBauds, nWordLen, nParity, nStopBits;
        int nDivisor, nLCR;
    } const kCases[] = {
        {2400, 8, 'N', 2, 48, 0x07}, {300, 8, 'N', 1, 384, 0x03}, {115200, 8, 'N', 1, 1, 0x03},
        {9600, 8, '9', 1, 12, 0x3B}, {1200, 7, 'E', 1, 96, 0x1A}, {19200, 5, 'O', 1, 6, 0x08},
        {38400, 6, 'M', 2, 3, 0x2D}, {57600, 7, 'S', 1, 2, 0x3A}, {110, 8, 'N', 1, 1047, 0x03},
        {50000, 8, 'N', 1, 2, 0x03},  // 115200 / 50000 truncates to 2
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.nBauds << " " << c.nWordLen << char(c.nParity) << c.nStopBits);
        rig.spy(0).clear();
        COMSetLineParams(0, c.nBauds, c.nWordLen, c.nParity, c.nStopBits);
        char aExpected[64];
        // Entering 9-bit mode takes the FIFO off first (LSR looked at, FCR 00h).
        snprintf(aExpected, sizeof aExpected, "%sW3=80 W0=%02X W1=%02X W3=%02X",
                 c.nParity == '9' ? "R5 R5 W2=00 " : "", c.nDivisor & 0xFF, c.nDivisor >> 8,
                 c.nLCR);
        EXPECT_EQ(rig.spy(0).takeText(), aExpected);
        EXPECT_EQ(rig.divisor(0), c.nDivisor);
        EXPECT_EQ(rig.reg(0, 3), c.nLCR);
        EXPECT_EQ(COMPorts[0].nLCR, c.nLCR);
        int nBauds, nWordLen, nParity, nStopBits;
        COMGetLineParams(0, &nBauds, &nWordLen, &nParity, &nStopBits);
        EXPECT_EQ(nBauds, c.nBauds);
        EXPECT_EQ(nWordLen, c.nWordLen);
        EXPECT_EQ(nParity, c.nParity);
        EXPECT_EQ(nStopBits, c.nStopBits);
        EXPECT_EQ(rig.machine().cpu().interruptFlag(), 1);
    }
}

// On an open port the divisor latch is switched in for three accesses. A byte that arrives at
// any point in between is serviced only after LCR is back, so it is read from RBR, not from
// DLL, and nothing is written into the latch. (While LCR is 80h the receiver samples 5 data
// bits without parity, so the byte sent is one of that format.)
TEST(Detection, LineChangeOnAnOpenPortHoldsTheInterruptServiceOff) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450)});
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, nullptr), 0);
    for (int nAt = 1; nAt <= 3; ++nAt) {
        SCOPED_TRACE(nAt);
        pc::Uart& uart = rig.uart(0);
        rig.spy(0).after(nAt, [&uart] {
            pc::Frame frame;
            frame.format.divisor = 48;
            frame.format.dataBits = 5;
            frame.data = 0x1A;
            uart.receive(frame);
        });
        COMSetLineParams(0, 2400, 8, 'N', 2);
        char nChar = 0;
        EXPECT_EQ(COMReadChar(0, &nChar, nullptr), 0);
        EXPECT_EQ(nChar, 0x1A) << "read from DLL would give 30h";
        EXPECT_EQ(COMRXQueueUsed(0), 0);
        EXPECT_EQ(rig.divisor(0), 48);
        EXPECT_EQ(rig.reg(0, 3), 0x07);
    }
}

TEST(Detection, LineParametersOfAPortWithoutHardwareAreOnlyStored) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMInit(), 1);
    COMSetLineParams(6, 4800, 7, 'O', 2);  // port 6 has no hardware
    COMSetLineParams(1, 4800, 7, 'O', 2);  // port 1's BIOS word is 0
    for (int nCOM : {1, 6}) {
        EXPECT_EQ(COMPorts[nCOM].nBauds, 4800);
        EXPECT_EQ(COMPorts[nCOM].nWordLen, 7);
        EXPECT_EQ(COMPorts[nCOM].nParity, 'O');
        EXPECT_EQ(COMPorts[nCOM].nStopBits, 2);
        EXPECT_EQ(COMPorts[nCOM].nLCR, 0x0E);
    }
    EXPECT_EQ(rig.lowSpy().count(), 0u);
    EXPECT_EQ(rig.spy(0).count(), 0u);
}

// Switching the FIFO of a busy 16550A: the FCR write empties both FIFOs on the chip, but no
// byte is lost. The transmit FIFO runs empty before the write, and what the receiver holds is
// taken into the queue first.
TEST(Detection, SwitchingTheFifoOfABusyPortLosesNoByte) {
    const pc::Nanos kChar = support::CharTime(9600, 8, false, 1);
    struct {
        const char* pName;
        int nSend, nReceive;  // bytes each way
        pc::Nanos nSwitchAt;  // after the transfer began
        bool bEnable;
    } const kCases[] = {
        {"disable while transmitting", 40, 0, 0, false},
        {"enable while receiving", 0, 64, 20 * kChar + kChar / 2, true},
        {"disable while receiving", 0, 64, 20 * kChar + kChar / 2, false},
        {"enable both ways", 40, 64, 30 * kChar + kChar / 3, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pName);
        auto peer = pc::ScriptedPeer::make();
        Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
        ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
        std::string out, in;
        for (int i = 0; i < c.nSend; ++i) {
            out += static_cast<char>('A' + i % 26);
        }
        for (int i = 0; i < c.nReceive; ++i) {
            in += static_cast<char>('a' + i % 26);
        }
        peer->send(in);
        if (c.nSend > 0) {
            ASSERT_EQ(COMWriteBuffer(0, out.data(), nullptr, c.nSend, nullptr), 0);
        }
        rig.advance(c.nSwitchAt);
        if (c.bEnable) {
            COMEnableFIFO(0);
        } else {
            COMDisableFIFO(0);
        }
        EXPECT_EQ(COMIsFIFOEnabled(0), c.bEnable ? 1 : 0);
        rig.advance(80 * kChar);
        EXPECT_EQ(peer->takeBytes(), out);
        std::string received(static_cast<size_t>(COMRXQueueUsed(0)), '\0');
        if (!received.empty()) {
            ASSERT_EQ(COMReadBuffer(0, received.data(), nullptr, COMRXQueueUsed(0)), 0);
        }
        EXPECT_EQ(received, in);
        EXPECT_EQ(COMPorts[0].nError, 0);
        EXPECT_EQ(COMTXIdle(0), 1);
    }
}

// An open 16550A that enters 9-bit mode leaves its FIFO, as an opening in that mode does, so
// each byte goes out with its own ninth bit; leaving 9-bit mode does not switch it on again.
TEST(Detection, EnteringNinthBitModeOnAnOpenPortTakesTheFifoOff) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    ASSERT_EQ(COMIsFIFOEnabled(0), 1);
    COMSetLineParams(0, 9600, 8, '9', 1);
    EXPECT_EQ(COMIsFIFOEnabled(0), 0);
    EXPECT_FALSE(rig.uart(0).fifoMode());
    const COMStat aStat[3] = {{0, 1}, {0, 0}, {0, 1}};
    ASSERT_EQ(COMWriteBuffer(0, "\x41\x42\x43", aStat, 3, nullptr), 0);
    rig.advance(6 * support::CharTime(9600, 8, true, 1));
    const std::vector<pc::Frame> frames = peer->takeFrames();
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[static_cast<size_t>(i)].parityBit, aStat[i].bBit9 == 1) << i;
    }
    COMSetLineParams(0, 9600, 8, 'N', 1);
    EXPECT_EQ(COMIsFIFOEnabled(0), 0);
    COMEnableFIFO(0);
    EXPECT_EQ(COMIsFIFOEnabled(0), 1);
    EXPECT_TRUE(rig.uart(0).fifoMode());
}

}  // namespace

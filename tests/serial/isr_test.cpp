// The interrupt path: dispatch over a line's chain, the causes COMPortISR services, status
// records, 9-bit mode both ways, transmit bursts, and the 8259A handling of a slave line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "machine/lines/line.h"
#include "machine/lines/null_modem.h"
#include "machine/lines/scripted_peer.h"
#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

// What event handlers saw, kept in fixed storage: they run inside the interrupt.
struct EventLog {
    char aText[256];
    int nLength;
    int bAllOff;                                       // every call found the interrupt flag off
    int bInISR;                                        // every call found its port's bInISR set
    int nMasterImr, nSlaveImr, nMasterIsr, nSlaveIsr;  // the 8259As at the last call
};
EventLog gLog;

void ResetLog() {
    std::memset(&gLog, 0, sizeof gLog);
    gLog.bAllOff = 1;
    gLog.bInISR = 1;
}

void Note(char nPort, int nEvent, int nCOM) {
    pc::Machine& machine = *pc::Machine::current();
    if (gLog.nLength + 2 < static_cast<int>(sizeof gLog.aText)) {
        gLog.aText[gLog.nLength++] = nPort;
        gLog.aText[gLog.nLength++] = static_cast<char>('0' + nEvent);
    }
    gLog.bAllOff &= machine.cpu().interruptFlag() == 0;
    gLog.bInISR &= COMPorts[nCOM].bInISR == 1;
    gLog.nMasterImr = machine.pic().master().imr();
    gLog.nSlaveImr = machine.pic().slave().imr();
    gLog.nMasterIsr = machine.pic().master().isr();
    gLog.nSlaveIsr = machine.pic().slave().isr();
}

void HandlerPort0(int nEvent) {
    Note('A', nEvent, 0);
}
void HandlerPort2(int nEvent) {
    Note('C', nEvent, 2);
}
void HandlerPort5(int nEvent) {
    Note('F', nEvent, 5);
}

std::string Log() {
    return std::string(gLog.aText, static_cast<size_t>(gLog.nLength));
}

const pc::Nanos kChar9600 = support::CharTime(9600, 8, true, 1);

TEST(Isr, EveryPortOnTheChainIsServicedMostRecentFirst) {
    ResetLog();
    auto peer0 = pc::ScriptedPeer::make();
    auto peer2 = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer0), Uart(0x2F8, 3, ChipKind::k16450),
             Uart(0x3E8, 4, ChipKind::k16450, peer2)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, HandlerPort0), 0);
    ASSERT_EQ(COMPortOpen(2, 9600, 8, 'N', 1, 0, HandlerPort2), 0);

    // Both bytes arrive while interrupts are off: one interrupt services both ports.
    rig.machine().cpu().interruptsOff();
    peer0->send('a');
    peer2->send('c');
    rig.advance(2 * kChar9600);
    EXPECT_EQ(Log(), "");
    rig.machine().cpu().interruptsOn();
    EXPECT_EQ(Log(), "C2A2");
    EXPECT_EQ(COMPorts[0].nISRCalls, 1);
    EXPECT_EQ(COMPorts[2].nISRCalls, 1);
    EXPECT_TRUE(gLog.bAllOff) << "handlers run with interrupts off";
    EXPECT_TRUE(gLog.bInISR);
    EXPECT_EQ(rig.machine().cpu().interruptFlag(), 1);
    EXPECT_EQ(COMPorts[0].bInISR, 0);

    // A cause on one UART: the other port's routine still runs, finds IIR bit 0 set and
    // touches nothing.
    ResetLog();
    peer0->send('b');
    rig.advance(2 * kChar9600);
    EXPECT_EQ(Log(), "A2");
    EXPECT_EQ(COMPorts[0].nISRCalls, 2);
    EXPECT_EQ(COMPorts[2].nISRCalls, 2);
    EXPECT_EQ(COMPorts[2].nRXInts, 1);
    EXPECT_EQ(COMRXQueueUsed(2), 1);
    char aBuf[2];
    EXPECT_EQ(COMReadBuffer(0, aBuf, nullptr, 2), 0);
    EXPECT_EQ(std::string(aBuf, 2), "ab");

    // Without a handler the port is serviced with no calls.
    COMSetEventHandler(0, nullptr);
    ResetLog();
    peer0->send('d');
    rig.advance(2 * kChar9600);
    EXPECT_EQ(Log(), "");
    EXPECT_EQ(COMRXQueueUsed(0), 1);
    EXPECT_EQ(COMPorts[0].nRXInts, 3);
}

TEST(Isr, OverflowDropsTheByteSetsTheErrorAndStillRaisesEvent2) {
    ResetLog();
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    COMSetRXQueueSize(0, 4);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, HandlerPort0), 0);
    peer->send("123456");
    rig.advance(8 * kChar9600);
    EXPECT_EQ(Log(), "A2A2A2A2A2A2");
    EXPECT_EQ(COMPorts[0].nRXInts, 6);
    EXPECT_EQ(COMPorts[0].nError, -3);
    EXPECT_EQ(QUEUECalcUsed(&COMPorts[0].RXQueue), 4);
    EXPECT_EQ(QUEUECalcUsed(&COMPorts[0].RXStatQueue), 8);
    char aBuf[4];
    QUEUEGet(&COMPorts[0].RXQueue, aBuf, 4);
    EXPECT_EQ(std::string(aBuf, 4), "1234");
}

// A line-status cause fills the working record; the next byte of the same call takes it, and
// the byte after gets a clean record again.
TEST(Isr, LineStatusGoesWithTheNextByteOnly) {
    ResetLog();
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, HandlerPort0), 0);
    struct {
        const char* pName;
        void (*send)(pc::ScriptedPeer&);
        int nStatusMask;  // the bits that must be set (all others clear unless break)
        char nByte;
    } const kCases[] = {
        {"parity error", [](pc::ScriptedPeer& p) { p.sendParityError('p'); }, 0x04, 'p'},
        {"framing error", [](pc::ScriptedPeer& p) { p.sendFramingError('f'); }, 0x08, 'f'},
        {"break", [](pc::ScriptedPeer& p) { p.sendBreak(); }, 0x10, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.pName);
        ResetLog();
        c.send(*peer);
        peer->send('n');
        rig.advance(4 * kChar9600);
        EXPECT_EQ(Log(), "A1A2A2");
        COMStat stat{};
        char nChar = 0;
        ASSERT_EQ(COMReadChar(0, &nChar, &stat), 0);
        EXPECT_EQ(nChar, c.nByte);
        EXPECT_EQ(stat.nLineStatus & c.nStatusMask, c.nStatusMask);
        if (c.nStatusMask != 0x10) {
            EXPECT_EQ(stat.nLineStatus, c.nStatusMask);
        }
        EXPECT_EQ(stat.bBit9, 0);
        ASSERT_EQ(COMReadChar(0, &nChar, &stat), 0);
        EXPECT_EQ(nChar, 'n');
        EXPECT_EQ(stat.nLineStatus, 0);
    }
    EXPECT_EQ(COMPorts[0].nLineInts, 3);
}

// A second line-status cause before the byte is read replaces the first: on a 16450 a byte
// that overwrites an errored one in RBR comes with the overrun and its own errors only.
TEST(Isr, ALaterLineStatusReplacesAnEarlierOne) {
    ResetLog();
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, HandlerPort0), 0);
    pc::Uart& uart = rig.uart(0);
    // The service's second access is its LSR read for the errored byte; the next byte arrives
    // right after it and overwrites the errored one.
    rig.spy(0).after(2, [&uart] { uart.receive(pc::makeFrame(uart.format(), 'b')); });
    peer->sendParityError('a');
    rig.advance(2 * kChar9600);
    EXPECT_EQ(Log(), "A1A1A2");
    COMStat stat{0xFF, 0xFF};
    char nChar = 0;
    ASSERT_EQ(COMReadChar(0, &nChar, &stat), 0);
    EXPECT_EQ(nChar, 'b');
    EXPECT_EQ(stat.nLineStatus, 0x02) << "the overrun, without the lost byte's parity error";
    EXPECT_EQ(COMRXQueueUsed(0), 0);
}

// A 16550A reports the error of the byte first in its FIFO at once, but below the trigger
// level it hands the byte over only at a later interrupt (the character time-out): the status
// is kept with the port until that byte is read, at every trigger level, and the byte after
// it is clean again. Event 1 and the counters are as at trigger 1.
TEST(Isr, LineStatusStaysWithItsByteAtEveryTriggerLevel) {
    struct {
        const char* pName;
        void (*send)(pc::ScriptedPeer&);
        int nStatus;
        char nByte;
    } const kErrors[] = {
        {"parity error", [](pc::ScriptedPeer& p) { p.sendParityError('p'); }, 0x04, 'p'},
        {"framing error", [](pc::ScriptedPeer& p) { p.sendFramingError('f'); }, 0x08, 'f'},
        {"break", [](pc::ScriptedPeer& p) { p.sendBreak(); }, 0x10, 0},
    };
    for (int nTrigger : {1, 4, 8, 14}) {
        auto peer = pc::ScriptedPeer::make();
        Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
        COMSetRXThreshold(0, nTrigger);
        ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, HandlerPort0), 0);
        for (const auto& e : kErrors) {
            SCOPED_TRACE(testing::Message() << e.pName << " at trigger " << nTrigger);
            ResetLog();
            e.send(*peer);
            peer->send('n');
            rig.advance(16 * kChar9600);  // both bytes, and a time-out for each
            EXPECT_EQ(Log(), "A1A2A2");
            COMStat aStat[2] = {{0xFF, 0xFF}, {0xFF, 0xFF}};
            char aBuf[2] = {};
            ASSERT_EQ(COMReadBuffer(0, aBuf, aStat, 2), 0);
            EXPECT_EQ(aBuf[0], e.nByte);
            EXPECT_EQ(aStat[0].nLineStatus & ~0x08, e.nStatus & ~0x08);  // a break may frame
            EXPECT_NE(aStat[0].nLineStatus & e.nStatus, 0);
            EXPECT_EQ(aBuf[1], 'n');
            EXPECT_EQ(aStat[1].nLineStatus, 0);
            EXPECT_EQ(aStat[0].bBit9 | aStat[1].bBit9, 0);
        }
        EXPECT_EQ(COMPorts[0].nLineInts, 3);
        EXPECT_EQ(COMPorts[0].nRXInts, 6);
        COMPortClose(0);
        std::memset(&COMPorts[0], 0, sizeof COMPorts[0]);
    }
}

// 9-bit receive: the ninth bit is derived from the stick parity now in LCR and the parity
// error reported with the byte.
TEST(Isr, NinthBitReceivedFromStickParityAndParityError) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, '9', 1, 0, nullptr), 0);
    ASSERT_EQ(rig.reg(0, 3), 0x3B);
    struct {
        int nLCR;  // 2Bh: EPS clear, stick parity 1; 3Bh: EPS set, stick parity 0
        bool bParityBitSent;
        int bBit9;
        int nLineStatus;
    } const kCases[] = {
        {0x2B, true, 1, 0x00},
        {0x2B, false, 0, 0x04},
        {0x3B, false, 0, 0x00},
        {0x3B, true, 1, 0x04},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.nLCR << " parity bit " << c.bParityBitSent);
        {
            pc::MachineLock guard(rig.machine().lock());
            rig.uart(0).ioWrite(0x3F8 + 3, static_cast<std::uint8_t>(c.nLCR));
        }
        pc::LineFormat format;
        format.divisor = 12;
        format.dataBits = 8;
        format.parity = pc::Parity::kMark;
        pc::Frame frame = pc::makeFrame(format, 0x5C);
        frame.parityBit = c.bParityBitSent;
        peer->sendFrame(frame);
        rig.advance(2 * kChar9600);
        COMStat stat{0xFF, 0xFF};
        char nChar = 0;
        ASSERT_EQ(COMReadChar(0, &nChar, &stat), 0);
        EXPECT_EQ(nChar, 0x5C);
        EXPECT_EQ(stat.bBit9, c.bBit9);
        EXPECT_EQ(stat.nLineStatus, c.nLineStatus);
    }
}

// 9-bit transmit of two bytes with ninth bits 1 and 0 from an idle transmitter (LCR EPS set,
// the port's bNinthBit 0): the stick parity set at each cause follows the byte handed over at the
// previous one.
TEST(Isr, NinthBitTransmitSequence) {
    ResetLog();
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, '9', 1, 0, HandlerPort0), 0);
    ASSERT_EQ(COMPorts[0].bNinthBit, 0);
    rig.spy(0).clear();
    const COMStat aStat[2] = {{0, 1}, {0, 0}};
    ASSERT_EQ(COMWriteBuffer(0, "\x11\x22", aStat, 2, nullptr), 0);
    rig.advance(4 * kChar9600);
    EXPECT_EQ(rig.spy(0).takeText(),
              // COMStartTX, then the first cause: LCR left, byte 1 handed over.
              "W1=0F R2 R3 W0=11 R2 W1=00 W1=0F "
              // Second cause: EPS cleared for a ninth bit of 1, byte 2 handed over.
              "R2 R3 W3=2B W0=22 R2 W1=00 W1=0F "
              // Third: EPS set again for 0; the queue is empty, the interrupt goes off.
              "R2 R3 W3=3B R2 W1=00 W1=0D");
    EXPECT_EQ(Log(), "A3A3");
    EXPECT_EQ(COMPorts[0].nTXInts, 3);
    EXPECT_EQ(COMPorts[0].nIER, 0x0D);
    EXPECT_EQ(COMPorts[0].nLCR, 0x3B) << "nLCR is not updated by the stick changes";
    EXPECT_EQ(COMPorts[0].bNinthBit, 0);
    EXPECT_EQ(COMTXIdle(0), 1);
    // On the line each byte carries its own ninth bit: the UART generates the parity bit as it
    // goes out, after the stick parity was set at the cause that followed the byte's load.
    const std::vector<pc::Frame> frames = peer->takeFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, 0x11);
    EXPECT_TRUE(frames[0].parityBit) << "ninth bit 1";
    EXPECT_EQ(frames[1].data, 0x22);
    EXPECT_FALSE(frames[1].parityBit) << "ninth bit 0";
}

// A plain port sending beside a 9-bit port, their causes interleaved: each port's stick parity
// follows the ninth bits of its own bytes, so the 9-bit port's six ninth bits of 1 all reach
// its line whatever the plain port's records hold.
TEST(Isr, NinthBitsOfA9BitPortBesideAPlainOneAreItsOwn) {
    auto peer0 = pc::ScriptedPeer::make();
    auto peer1 = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer0), Uart(0x2F8, 3, ChipKind::k16450, peer1)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, '9', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(1, 9600, 8, 'N', 1, 0, nullptr), 0);
    const COMStat aNinth[6] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    const COMStat aPlain[6] = {};
    ASSERT_EQ(COMWriteBuffer(0, "ninth.", aNinth, 6, nullptr), 0);
    ASSERT_EQ(COMWriteBuffer(1, "plain.", aPlain, 6, nullptr), 0);
    rig.advance(10 * kChar9600);
    std::string ninth;
    for (const pc::Frame& frame : peer0->takeFrames()) {
        ninth += frame.parityBit ? '1' : '0';
    }
    EXPECT_EQ(ninth, "111111");
    EXPECT_EQ(peer1->takeBytes(), "plain.");
    COMPortClose(1);
    COMPortClose(0);
}

// The transmit burst per transmitter-empty cause, from the spy's record: the THR writes after
// each IIR read that showed the cause.
std::vector<int> Bursts(const std::vector<support::BusSpy::Access>& accesses) {
    std::vector<int> bursts;
    bool bInBurst = false;
    for (const auto& access : accesses) {
        if (!access.bWrite && access.nOffset == 2) {
            bInBurst = (access.nValue & 0x0F) == 0x02;
            if (bInBurst) {
                bursts.push_back(0);
            }
        } else if (access.bWrite && access.nOffset == 0 && bInBurst) {
            ++bursts.back();
        }
    }
    return bursts;
}

TEST(Isr, TransmitBurstFollowsTheFifoAndTheThreshold) {
    auto peer0 = pc::ScriptedPeer::make();
    auto peer1 = pc::ScriptedPeer::make();
    auto peer2 = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer0), Uart(0x2F8, 3, ChipKind::k16450, peer1),
             Uart(0x3E8, 4, ChipKind::k16550A, peer2)});
    COMSetTXThreshold(2, 4);
    struct {
        int nCOM;
        pc::ScriptedPeer* pPeer;
        int nBytes;
        std::vector<int> bursts;
    } const kCases[] = {
        {0, peer0.get(), 40, {16, 16, 8, 0}},  // FIFO, threshold not set
        {1, peer1.get(), 3, {1, 1, 1, 0}},     // no FIFO
        {2, peer2.get(), 10, {4, 4, 2, 0}},    // FIFO, threshold 4
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.nCOM);
        ASSERT_EQ(COMPortOpen(c.nCOM, 115200, 8, 'N', 1, 0, nullptr), 0);
        std::string data;
        for (int i = 0; i < c.nBytes; ++i) {
            data += static_cast<char>('A' + i % 26);
        }
        rig.spy(c.nCOM).clear();
        ASSERT_EQ(COMWriteBuffer(c.nCOM, data.data(), nullptr, c.nBytes, nullptr), 0);
        rig.advance(c.nBytes * support::CharTime(115200, 8, false, 1) + pc::kMillisecond);
        EXPECT_EQ(Bursts(rig.spy(c.nCOM).take()), c.bursts);
        EXPECT_EQ(c.pPeer->takeBytes(), data);
        EXPECT_EQ(COMPorts[c.nCOM].nIER, 0x0D);
        EXPECT_EQ(COMTXIdle(c.nCOM), 1);
        EXPECT_EQ(COMPorts[c.nCOM].nTXInts, static_cast<int>(c.bursts.size()));
        COMPortClose(c.nCOM);
    }
}

// Another line's interrupt that comes while a port's causes are serviced is taken there, nested
// inside the dispatch, not after it: the stub sets the flag once its line is masked and ended.
int gNestedInsidePort0;
void NestingHandler(int nEvent) {
    if (nEvent == COM_EVENT_RECEIVED) {
        gNestedInsidePort0 = COMPorts[0].bInISR;
    }
}

TEST(Isr, AnotherLineNestsWhileAPortIsServiced) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer), Uart(0x2F8, 3, ChipKind::k16450)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(1, 9600, 8, 'N', 1, 0, NestingHandler), 0);
    static Rig* pRig;
    static size_t nFrom;
    static bool bSent;
    pRig = &rig;
    nFrom = rig.spy(0).count();
    bSent = false;
    gNestedInsidePort0 = -1;
    // At port 0's first IIR read of its service, a byte reaches port 1 (IRQ 3).
    support::gAccessHook = [] {
        if (!bSent && pRig->spy(0).count() - nFrom == 1) {
            bSent = true;
            pc::Uart& uart = pRig->uart(1);
            uart.receive(pc::makeFrame(uart.format(), 'n'));
        }
    };
    peer->send('a');
    rig.advance(kChar9600 + kChar9600 / 2);
    support::gAccessHook = nullptr;
    EXPECT_EQ(gNestedInsidePort0, 1) << "port 1's handler ran inside port 0's service";
    COMPortClose(1);
    COMPortClose(0);
}

// Two UARTs on one line that hold it up in turn through a whole dispatch: port 2's byte
// arrives while port 0's service still has a cause to take, port 0's next byte after that
// service is done. The line never goes low by itself, so the edge that brings the next
// interrupt must come from the stub's IER rewrite (every IER 0 first, then each shadow).
TEST(Isr, ALineHeldUpThroughADispatchInterruptsAgain) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer), Uart(0x3E8, 4, ChipKind::k16450)});
    ASSERT_EQ(COMInit(), 1);
    COMSetHardware(2, 4, 0x3E8);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(2, 9600, 8, 'N', 1, 0, nullptr), 0);
    // Port 0's service reads IIR (the byte), RBR, IIR (nothing): port 2's byte after the
    // first, port 0's next after the last.
    static Rig* pRig;
    static size_t nFrom;
    static int nStage;
    pRig = &rig;
    nFrom = rig.spy(0).count();
    nStage = 0;
    support::gAccessHook = [] {
        const size_t nAccess = pRig->spy(0).count() - nFrom;
        if ((nStage == 0 && nAccess == 1) || (nStage == 1 && nAccess == 3)) {
            pc::Uart& uart = pRig->uart(nStage == 0 ? 1 : 0);
            uart.receive(pc::makeFrame(uart.format(), nStage == 0 ? 'c' : 'b'));
            ++nStage;
        }
    };
    peer->send('a');
    rig.advance(kChar9600 + kChar9600 / 2);
    support::gAccessHook = nullptr;
    rig.advance(12 * kChar9600);
    EXPECT_EQ(COMRXQueueUsed(0), 2);
    EXPECT_EQ(COMRXQueueUsed(2), 1);
}

// A handler on IRQ 3 that asks for the counts of port 0 on IRQ 4 at every access of port 0's
// transmit service (which runs with interrupts on, so that IRQ 3 nests): it finds each data
// queue paired with its status queue, and every byte goes out.
void CountPort0(int nEvent) {
    char nChar = 0;
    if (nEvent == COM_EVENT_RECEIVED) {
        COMReadChar(1, &nChar, nullptr);
    }
    COMTXQueueUsed(0);
    COMTXQueueFree(0);
    COMRXQueueUsed(0);
    Note('B', nEvent, 1);
}

TEST(Isr, AHandlerOnAnotherLineFindsTheQueuesPaired) {
    auto peer0 = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer0), Uart(0x2F8, 3, ChipKind::k16450)});
    ASSERT_EQ(COMPortOpen(0, 115200, 8, 'N', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(1, 115200, 8, 'N', 1, 0, CountPort0), 0);
    pc::Uart& uart1 = rig.uart(1);
    const std::string data = "0123456789abcdefghij";
    for (int nAt = 1; nAt <= 12; ++nAt) {
        SCOPED_TRACE(nAt);
        ResetLog();
        rig.spy(0).after(nAt, [&uart1] { uart1.receive(pc::makeFrame(uart1.format(), 'i')); });
        ASSERT_EQ(COMWriteBuffer(0, data.data(), nullptr, 20, nullptr), 0);
        rig.advance(30 * support::CharTime(115200, 8, false, 1));
        rig.spy(0).after(0, nullptr);
        EXPECT_EQ(Log(), "B2");
        EXPECT_EQ(peer0->takeBytes(), data);
    }
}

// The counters are ints that wrap past INT_MAX instead of overflowing.
TEST(Isr, CountersWrapPastIntMax) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, nullptr), 0);
    COMPort& port = COMPorts[0];
    port.nRXInts = port.nTXInts = port.nLineInts = port.nModemInts = port.nISRCalls = INT_MAX;
    rig.machine().cpu().interruptsOff();
    peer->sendParityError('x');
    peer->setCts(true);
    rig.advance(2 * kChar9600);
    ASSERT_EQ(COMWriteChar(0, 'y', nullptr), 0);
    rig.machine().cpu().interruptsOn();  // one service of all four causes
    int anCounts[5] = {};
    COMGetStats(0, &anCounts[0], &anCounts[1], &anCounts[2], &anCounts[3], &anCounts[4]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(anCounts[i], INT_MIN) << i;
    }
    EXPECT_GE(anCounts[4], INT_MIN) << "entries: one per interrupt";
    EXPECT_LE(anCounts[4], INT_MIN + 2);
}

// A line of the slave 8259A: masking and unmasking touch only the slave's mask, and both
// controllers are acknowledged before the ports are serviced.
TEST(Isr, SlaveLineIsMaskedAndAcknowledgedAtBothControllers) {
    ResetLog();
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x2A0, 11, ChipKind::k16450, peer)});
    ASSERT_EQ(COMInit(), 1);
    COMSetHardware(5, 11, 0x2A0);
    const int nMaster = support::MasterMask(rig.machine());
    const int nSlave = support::SlaveMask(rig.machine());
    ASSERT_EQ(COMPortOpen(5, 9600, 8, 'N', 1, 0, HandlerPort5), 0);
    EXPECT_EQ(support::MasterMask(rig.machine()), nMaster) << "cascade line untouched";
    EXPECT_EQ(support::SlaveMask(rig.machine()), nSlave & ~0x08);

    peer->send('s');
    rig.advance(2 * kChar9600);
    EXPECT_EQ(Log(), "F2");
    // Inside the service: the line masked at the slave only, nothing left in service.
    EXPECT_EQ(gLog.nMasterImr, nMaster);
    EXPECT_EQ(gLog.nSlaveImr, nSlave);
    EXPECT_EQ(gLog.nMasterIsr, 0);
    EXPECT_EQ(gLog.nSlaveIsr, 0);
    EXPECT_EQ(support::SlaveMask(rig.machine()), nSlave & ~0x08) << "unmasked again";
    char nChar = 0;
    EXPECT_EQ(COMReadChar(5, &nChar, nullptr), 0);
    EXPECT_EQ(nChar, 's');

    COMPortClose(5);
    EXPECT_EQ(support::MasterMask(rig.machine()), nMaster);
    EXPECT_EQ(support::SlaveMask(rig.machine()), nSlave);
}

}  // namespace

// 9-bit mode end to end through a null-modem: each byte arrives with the ninth bit it was sent
// with, on a receiver whose stick parity stays at space.
TEST(Isr, NinthBitsThroughANullModem) {
    auto [end0, end1] = pc::NullModem::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, end0), Uart(0x2F8, 3, ChipKind::k16550A, end1)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, '9', 1, 0, nullptr), 0);
    ASSERT_EQ(COMPortOpen(1, 9600, 8, '9', 1, 0, nullptr), 0);
    const COMStat aStat[4] = {{0, 1}, {0, 0}, {0, 1}, {0, 1}};
    ASSERT_EQ(COMWriteBuffer(0, "\x41\x42\x43\x44", aStat, 4, nullptr), 0);
    rig.advance(8 * kChar9600);
    char aData[4] = {};
    COMStat aReceived[4] = {};
    ASSERT_EQ(COMReadBuffer(1, aData, aReceived, 4), 0);
    EXPECT_EQ(std::string(aData, 4), "\x41\x42\x43\x44");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(aReceived[i].bBit9, aStat[i].bBit9) << "byte " << i;
    }
}

// Modem lines, modem status, statistics, event handlers, user values and queue capacities.
#include <gtest/gtest.h>

#include <string>

#include "serial/com.h"
#include "serial/support/com_rig.h"

using pc::ChipKind;
using support::Rig;
using support::Uart;

namespace {

int gEvents[8];  // calls per event code
void CountEvents(int nEvent) {
    if (nEvent >= 0 && nEvent < 8) {
        ++gEvents[nEvent];
    }
}
int gOtherEvents;
void OtherHandler(int) {
    ++gOtherEvents;
}
// On a modem-status event, raises RTS from inside the interrupt.
void RaiseRtsOnModemStatus(int nEvent) {
    if (nEvent == COM_EVENT_MODEM_STATUS) {
        COMSetRTS(0, 1);
    }
}

TEST(Modem, DtrAndRtsChangeOneMcrBitEach) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, nullptr), 0);
    ASSERT_EQ(rig.reg(0, 4), 0x08);
    struct {
        bool bRTS;
        int bOn;
        int nMCR;
    } const kSteps[] = {
        {false, 1, 0x09}, {false, 0, 0x08}, {false, 5, 0x09},  // any nonzero is 1
        {true, 1, 0x0B},  {true, 0, 0x09},  {false, 0, 0x08}, {true, -1, 0x0A},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(testing::Message() << (step.bRTS ? "RTS " : "DTR ") << step.bOn);
        rig.spy(0).clear();
        if (step.bRTS) {
            COMSetRTS(0, step.bOn);
        } else {
            COMSetDTR(0, step.bOn);
        }
        char aExpected[16];
        snprintf(aExpected, sizeof aExpected, "R4 W4=%02X", step.nMCR);
        EXPECT_EQ(rig.spy(0).takeText(), aExpected);
        EXPECT_EQ(peer->dtr(), (step.nMCR & 1) != 0);
        EXPECT_EQ(peer->rts(), (step.nMCR & 2) != 0);
        EXPECT_EQ(rig.machine().cpu().interruptFlag(), 1);
    }
    // Called with interrupts off, they stay off.
    rig.machine().cpu().interruptsOff();
    COMSetDTR(0, 1);
    EXPECT_EQ(rig.machine().cpu().interruptFlag(), 0);
    rig.machine().cpu().interruptsOn();
}

// An interrupt due between COMSetDTR's read and write of MCR is taken only after the write,
// so an event handler's RTS change is not overwritten.
TEST(Modem, DtrChangeDoesNotOverwriteAHandlersRts) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, RaiseRtsOnModemStatus), 0);
    pc::Uart& uart = rig.uart(0);
    rig.spy(0).after(1, [&uart] {
        pc::ModemInputs inputs;
        inputs.cts = true;
        uart.setModemInputs(inputs);
    });
    COMSetDTR(0, 1);
    EXPECT_EQ(COMPorts[0].nModemInts, 1);
    EXPECT_EQ(rig.reg(0, 4), 0x0B);
}

TEST(Modem, ModemStatusInterruptKeepsMsrAndRaisesEvent4) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A, peer)});
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, CountEvents), 0);
    EXPECT_EQ(COMGetModemStatus(0), 0) << "never opened before: 0 until the first interrupt";
    EXPECT_EQ(COMGetCTS(0), 0);
    struct {
        const char* pName;
        void (*change)(pc::ScriptedPeer&);
        int nInterrupts;  // modem-status interrupts so far
        int nMSR;
    } const kSteps[] = {
        {"CTS on", [](pc::ScriptedPeer& p) { p.setCts(true); }, 1, 0x11},
        {"DSR on", [](pc::ScriptedPeer& p) { p.setDsr(true); }, 2, 0x32},
        // RI's leading edge sets no change flag: no interrupt, nMSR as it was.
        {"RI on", [](pc::ScriptedPeer& p) { p.setRi(true); }, 2, 0x32},
        {"RI off", [](pc::ScriptedPeer& p) { p.setRi(false); }, 3, 0x34},
        {"DCD on", [](pc::ScriptedPeer& p) { p.setDcd(true); }, 4, 0xB8},
        {"CTS off", [](pc::ScriptedPeer& p) { p.setCts(false); }, 5, 0xA1},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.pName);
        step.change(*peer);
        EXPECT_EQ(COMPorts[0].nModemInts, step.nInterrupts);
        EXPECT_EQ(gEvents[COM_EVENT_MODEM_STATUS], step.nInterrupts);
        EXPECT_EQ(COMGetModemStatus(0), step.nMSR);
        EXPECT_EQ(COMGetCTS(0), (step.nMSR >> 4) & 1);
        EXPECT_EQ(COMGetDSR(0), (step.nMSR >> 5) & 1);
        EXPECT_EQ(COMGetRI(0), (step.nMSR >> 6) & 1);
        EXPECT_EQ(COMGetDCD(0), (step.nMSR >> 7) & 1);
    }
    // Reading reads no register and clears nothing.
    rig.spy(0).clear();
    EXPECT_EQ(COMGetModemStatus(0), 0xA1);
    EXPECT_EQ(COMGetModemStatus(0), 0xA1);
    EXPECT_EQ(rig.spy(0).count(), 0u);
    EXPECT_EQ(gEvents[COM_EVENT_RECEIVED], 0);
}

TEST(Modem, StatisticsCountEachCause) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'E', 1, 0, nullptr), 0);
    testing::internal::CaptureStdout();
    COMPrintStats(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "rx: 0, tx: 0, stat: 0, modem: 0, IRQs: 0\n");

    peer->send("ab");
    peer->sendParityError('c');
    peer->setDsr(true);
    ASSERT_EQ(COMWriteChar(0, 'x', nullptr), 0);
    rig.advance(10 * support::CharTime(9600, 8, true, 1));
    int nRX = -1, nTX = -1, nLine = -1, nModem = -1, nCalls = -1;
    COMGetStats(0, &nRX, &nTX, &nLine, &nModem, &nCalls);
    EXPECT_EQ(nRX, 3);
    EXPECT_EQ(nTX, 2);  // one that sent 'x', one that found the queue empty
    EXPECT_EQ(nLine, 1);
    EXPECT_EQ(nModem, 1);
    EXPECT_EQ(nCalls, COMPorts[0].nISRCalls);
    EXPECT_GE(nCalls, 4);
    testing::internal::CaptureStdout();
    COMPrintStats(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "rx: 3, tx: 2, stat: 1, modem: 1, IRQs: " + std::to_string(nCalls) + "\n");

    // Only the pointers given are written.
    int nOnly = -1;
    COMGetStats(0, nullptr, nullptr, nullptr, nullptr, &nOnly);
    EXPECT_EQ(nOnly, nCalls);
}

TEST(Modem, EventHandlerAndUserValue) {
    auto peer = pc::ScriptedPeer::make();
    Rig rig({Uart(0x3F8, 4, ChipKind::k16450, peer)});
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 1234, CountEvents), 0);
    EXPECT_EQ(COMGetUserValue(0), 1234);
    COMSetUserValue(0, -5);
    EXPECT_EQ(COMGetUserValue(0), -5);
    COMEventHandler handler = nullptr;
    COMGetEventHandler(0, &handler);
    EXPECT_EQ(handler, CountEvents);

    // On an open port the next event already goes to the new handler; null means none.
    COMSetEventHandler(0, OtherHandler);
    peer->send('1');
    rig.advance(2 * support::CharTime(9600, 8, false, 1));
    EXPECT_EQ(gOtherEvents, 1);
    EXPECT_EQ(gEvents[COM_EVENT_RECEIVED], 0);
    COMSetEventHandler(0, nullptr);
    peer->send('2');
    rig.advance(2 * support::CharTime(9600, 8, false, 1));
    EXPECT_EQ(gOtherEvents, 1);
    EXPECT_EQ(COMRXQueueUsed(0), 2);
}

TEST(Modem, QueueCapacitiesTakeEffectAtTheNextOpening) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    EXPECT_EQ(COMGetRXQueueSize(7), 255) << "never set, library not initialised";
    EXPECT_EQ(COMGetTXQueueSize(7), 255);
    COMSetTXQueueSize(0, 1000);
    EXPECT_EQ(COMGetTXQueueSize(0), 1000);
    ASSERT_EQ(COMPortOpen(0, 9600, 8, 'N', 1, 0, nullptr), 0);
    EXPECT_EQ(COMPorts[0].TXQueue.nSize, 1001);
    EXPECT_EQ(COMTXQueueFree(0), 1000);
    EXPECT_EQ(QUEUECalcFree(&COMPorts[0].TXStatQueue), 2000);
    EXPECT_EQ(COMRXQueueFree(0), 255);
}

// DTR and RTS stay as the application left them across a close, and the next opening, which
// sets OUT2, keeps them.
TEST(Modem, DtrAndRtsSurviveACloseAndTheNextOpening) {
    Rig rig({Uart(0x3F8, 4, ChipKind::k16550A)});
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, nullptr), 0);
    COMSetDTR(0, 1);
    COMSetRTS(0, 1);
    COMPortClose(0);
    EXPECT_EQ(rig.reg(0, 4), 0x03);
    ASSERT_EQ(COMPortOpen(0, 2400, 8, 'N', 2, 0, nullptr), 0);
    EXPECT_EQ(rig.reg(0, 4), 0x0B);
}

}  // namespace

// The UART on its line: transmitter pacing, rate mismatch, breaks both ways, stick parity
// through a null modem, the cable's modem wiring, loop-back and the modem status inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "interrupts/platform.h"
#include "machine/uart/support/uart_rig.h"

namespace {

using pc::Nanos;
using namespace support;

TEST(UartLineTest, TransmitterTakesItsCharacterTime) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    const Nanos bit = rig.format().bitTime();
    const Nanos t = rig.charTime();
    rig.out(kThr, 'A');
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x00));
    rig.advance(bit);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x20));  // THR empty at the end of the start bit
    rig.advance(t - bit - 1);
    EXPECT_TRUE(rig.peer->takeFrames().empty());
    rig.advance(1);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
    const auto frames = rig.peer->takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, 'A');
    EXPECT_EQ(frames[0].format.divisor, kDivisor9600);
    EXPECT_EQ(frames[0].format.dataBits, 8);
}

TEST(UartLineTest, WithPacingOffCharactersAreOnTheLineAtOnce) {
    UartRig rig({.pacing = false, .nullModem = true});
    for (int side : {0, 1}) {
        rig.program(kDivisor9600, kLcr8N1, side);
    }
    rig.out(kIer, 0x02);
    rig.in(kIir);
    rig.out(kThr, 'A');
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x02));  // and the next THR-empty cause with it
    EXPECT_EQ(rig.reg(kLsr, 1), Reg(kLsr, 0x61));
    EXPECT_EQ(rig.in(kRbr, 1), 'A');
}

TEST(UartLineTest, RateMismatchGivesFramingErrorsAndGarbage) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0x07);
    pc::LineFormat slower = rig.format();
    slower.divisor = 24;  // 4800 bit/s
    rig.peer->setFormat(slower);
    rig.peer->send(0x55);
    // The receiver's second character reaches past the frame's end: it is decided once the
    // line has stayed quiet for as long as a frame sent straight after would have taken.
    rig.advance(2 * slower.charTime() + 10 * pc::kMicrosecond);
    // Worked out in the frame sampling tests: 66h with a framing error, then E6h.
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0xE9));
    EXPECT_EQ(rig.in(kRbr), 0x66);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x61));
    EXPECT_EQ(rig.in(kRbr), 0xE6);
}

TEST(UartLineTest, BreakReceived) {
    for (std::uint8_t fcr : {0x00, 0x07}) {
        UartRig rig;
        rig.program(kDivisor9600, kLcr8N1);
        rig.out(kFcr, fcr);
        rig.out(kIer, 0x05);
        rig.peer->send('a');
        rig.peer->sendBreak();
        rig.advance(2 * rig.charTime());
        if (fcr != 0) {
            EXPECT_EQ(rig.in(kRbr), 'a');
        }
        EXPECT_EQ(rig.reg(kIir).value & 0x0F, 0x06);
        // One 00h byte with BI (and FE: the stop bit was space).
        EXPECT_EQ(rig.reg(kLsr).value & 0x1F, 0x19 | (fcr == 0 ? 0x02 : 0x00))
            << "FCR " << int(fcr);
        EXPECT_EQ(rig.in(kRbr), 0x00);
        EXPECT_EQ(rig.uart().rxLevel(), 0);
    }
}

TEST(UartLineTest, BreakSentIsHeldAtSpace) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    const Nanos t = rig.charTime();
    rig.out(kLcr, kLcr8N1 | 0x40);
    EXPECT_TRUE(rig.peer->uartFormat().breakOn);
    rig.out(kThr, 'x');  // shifted out while the line is held at space: lost in the break
    rig.advance(t - 1);
    EXPECT_TRUE(rig.peer->takeFrames().empty());
    rig.advance(1);
    auto frames = rig.peer->takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].isBreak);
    rig.advance(5 * t);  // one break, however long it is held
    EXPECT_TRUE(rig.peer->takeFrames().empty());
    rig.out(kLcr, kLcr8N1);
    EXPECT_FALSE(rig.peer->uartFormat().breakOn);
    rig.out(kThr, 'y');
    rig.advance(t);
    EXPECT_EQ(rig.peer->takeBytes(), "y");

    // A break held for less than a character never reaches the far end as one.
    rig.out(kLcr, kLcr8N1 | 0x40);
    rig.advance(t / 2);
    rig.out(kLcr, kLcr8N1);
    rig.advance(2 * t);
    EXPECT_TRUE(rig.peer->takeFrames().empty());
}

TEST(UartLineTest, StickParityCarriesANinthBitThroughANullModem) {
    // The sender puts the ninth bit in stick parity (mark = 1, space = 0); the receiver sets
    // the stick value it expects and reads the ninth bit from the parity error.
    struct Case {
        std::uint8_t senderLcr;
        std::uint8_t receiverLcr;
        bool parityError;
    } cases[] = {
        {kLcr8Mark, kLcr8Space, true},
        {kLcr8Mark, kLcr8Mark, false},
        {kLcr8Space, kLcr8Space, false},
        {kLcr8Space, kLcr8Mark, true},
    };
    // Data with an even and an odd count of ones, so that stick parity taken for odd or even
    // parity shows.
    for (const Case& c : cases) {
        for (std::uint8_t data : {0xA5, 0xA4}) {
            UartRig rig({.nullModem = true});
            rig.program(kDivisor9600, c.senderLcr, 0);
            rig.program(kDivisor9600, c.receiverLcr, 1);
            rig.out(kThr, data, 0);
            rig.advance(rig.charTime());
            const std::uint8_t lsr = rig.in(kLsr, 1);
            EXPECT_EQ((lsr & 0x04) != 0, c.parityError)
                << pc::uartRegisterText(kLcr, c.senderLcr) << " to "
                << pc::uartRegisterText(kLcr, c.receiverLcr) << ", data " << int(data) << ": "
                << pc::uartRegisterText(kLsr, lsr);
            EXPECT_EQ(lsr & 0x0B, 0x01);
            EXPECT_EQ(rig.in(kRbr, 1), data);
        }
    }
}

// With pacing off a transmit routine that sets the stick parity for the byte handed over at
// the previous THR-empty cause (as a 9-bit driver does) still gives each byte its own ninth
// bit.
const bool kNinthBits[] = {true, false, false, true};
int gNinthNext = 0;

void ninthBitRoutine() {
    const int base = 0x3F8;
    if ((PortIn(base + kIir) & 0x0F) == 0x02) {
        if (gNinthNext > 0) {
            PortOut(base + kLcr, kNinthBits[gNinthNext - 1] ? kLcr8Mark : kLcr8Space);
        }
        if (gNinthNext < 4) {
            PortOut(base + kThr, 0x40 + gNinthNext++);
        } else {
            PortOut(base + kIer, 0x00);
        }
    }
    PortOut(0x20, 0x20);
}

TEST(UartLineTest, WithPacingOffEachByteCarriesItsOwnNinthBit) {
    UartRig rig({.kind = pc::ChipKind::k16450, .pacing = false});
    rig.program(kDivisor9600, kLcr8Space);
    gNinthNext = 0;
    hookIrq(rig.machine, 4, ninthBitRoutine);
    unmaskAll(rig.machine);
    rig.out(kMcr, 0x08);
    rig.out(kIer, 0x02);
    const std::vector<pc::Frame> frames = rig.peer->takeFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].data, 0x40 + i);
        EXPECT_EQ(frames[i].parityBit, kNinthBits[i]) << "byte " << i;
    }
}

TEST(UartLineTest, NullModemWiresDtrToDsrAndDcdAndRtsToCts) {
    struct Case {
        std::uint8_t mcr;
        std::uint8_t otherMsrLines;
    } cases[] = {
        {0x00, 0x00}, {0x01, 0xA0}, {0x02, 0x10},
        {0x03, 0xB0}, {0x0C, 0x00},  // OUT1 and OUT2 go nowhere
        {0x13, 0x00},                // loop-back: the outputs are inactive on the line
    };
    for (int from : {0, 1}) {
        for (const Case& c : cases) {
            UartRig rig({.nullModem = true});
            rig.out(kMcr, c.mcr, from);
            EXPECT_EQ(Reg(kMsr, rig.in(kMsr, 1 - from) & 0xF0), Reg(kMsr, c.otherMsrLines))
                << "from side " << from << " " << pc::uartRegisterText(kMcr, c.mcr);
        }
    }
}

TEST(UartLineTest, LoopbackReflectsOutputsInMsr) {
    struct Step {
        std::uint8_t mcr;
        std::uint8_t msr;
    } steps[] = {
        {0x10, 0x0F},  // the line's inputs (all on) give way to MCR's
        {0x11, 0x22},  // DTR -> DSR
        {0x13, 0x31},  // RTS -> CTS
        {0x17, 0x70},  // OUT1 -> RI: no delta on the rising edge
        {0x1F, 0xF8},  // OUT2 -> DCD
        {0x1B, 0xB4},  // RI falls: TERI
        {0x10, 0x0B},
    };
    UartRig rig;
    rig.peer->setModemInputs({.cts = true, .dsr = true, .ri = true, .dcd = true});
    rig.in(kMsr);
    for (const Step& s : steps) {
        rig.out(kMcr, s.mcr);
        EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, s.msr)) << pc::uartRegisterText(kMcr, s.mcr);
    }
    // Back out of loop-back: the line's inputs again, with their changes.
    rig.out(kMcr, 0x00);
    EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, 0xFB));
}

TEST(UartLineTest, LoopbackLoopsDataInsideAndKeepsTheLineQuiet) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kMcr, 0x1B);  // loop-back with DTR, RTS and OUT2
    EXPECT_FALSE(rig.peer->dtr());
    EXPECT_FALSE(rig.peer->rts());
    rig.out(kIer, 0x01);
    rig.out(kThr, 'L');
    rig.peer->send('p');  // ignored: the receiver input is disconnected
    rig.advance(rig.charTime() - 1);
    EXPECT_EQ(rig.uart().rxLevel(), 0);
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x04));
    EXPECT_EQ(rig.in(kRbr), 'L');
    rig.advance(2 * rig.charTime());
    EXPECT_EQ(rig.uart().rxLevel(), 0);
    EXPECT_TRUE(rig.peer->takeFrames().empty());

    // A break in loop-back reaches the UART's own receiver, not the line.
    rig.out(kLcr, kLcr8N1 | 0x40);
    EXPECT_FALSE(rig.peer->uartFormat().breakOn);
    rig.advance(rig.charTime());
    EXPECT_EQ(rig.reg(kLsr).value & 0x10, 0x10);
    EXPECT_TRUE(rig.peer->takeFrames().empty());

    rig.out(kLcr, kLcr8N1);
    rig.out(kMcr, 0x0B);
    EXPECT_TRUE(rig.peer->dtr());
    EXPECT_TRUE(rig.peer->rts());
}

TEST(UartLineTest, ModemStatusDeltasLatchUntilRead) {
    UartRig rig;
    rig.out(kIer, 0x08);
    struct Step {
        const char* change;
        void (pc::ScriptedPeer::*set)(bool);
        bool level;
        std::uint8_t msr;  // the MSR read after the change; the next read shows no deltas
    } steps[] = {
        {"CTS on", &pc::ScriptedPeer::setCts, true, 0x11},
        {"DSR on", &pc::ScriptedPeer::setDsr, true, 0x32},
        {"RI on", &pc::ScriptedPeer::setRi, true, 0x70},  // leading edge: nothing
        {"RI off", &pc::ScriptedPeer::setRi, false, 0x34},
        {"DCD on", &pc::ScriptedPeer::setDcd, true, 0xB8},
        {"CTS off", &pc::ScriptedPeer::setCts, false, 0xA1},
    };
    for (const Step& s : steps) {
        ((*rig.peer).*s.set)(s.level);
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, (s.msr & 0x0F) != 0 ? 0x00 : 0x01)) << s.change;
        EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, s.msr)) << s.change;
        EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, s.msr & 0xF0)) << s.change;
    }
    // Two changes before one read: both deltas.
    rig.peer->setDsr(false);
    rig.peer->setDsr(true);
    EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, 0xA2));
}

}  // namespace

// On the real-time clock the CPU thread paces the frames while it polls: the
// bytes cross the cable in order, none lost. The sender waits for each byte to arrive before
// the next, so that a poll loop descheduled by a loaded host cannot overrun the receiver.
TEST(UartRealTimeTest, NullModemCarriesAPolledTransfer) {
    auto [a, b] = pc::NullModem::make();
    pc::MachineConfig config;
    config.clock = pc::ClockMode::kRealTime;
    config.systemTimer = false;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, pc::ChipKind::k16550A, a});
    config.uarts.push_back(pc::UartSpec{0x2F8, 3, pc::ChipKind::k16450, b});
    pc::Machine machine(config);
    machine.boot();
    for (std::uint16_t base : {0x3F8, 0x2F8}) {
        machine.out(base + kLcr, 0x80);
        machine.out(base + 0, 1);  // 115200 bit/s: 32 characters take under 3 ms
        machine.out(base + 1, 0);
        machine.out(base + kLcr, kLcr8N1);
    }
    machine.out(0x3F8 + kFcr, 0x07);
    const std::string text = "The quick brown fox jumps over 1";
    std::string received;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
        if (sent < text.size() && sent == received.size() && (machine.in(0x3F8 + kLsr) & 0x20)) {
            machine.out(0x3F8 + kThr, static_cast<std::uint8_t>(text[sent++]));
        }
        const std::uint8_t lsr = machine.in(0x2F8 + kLsr);
        EXPECT_EQ(lsr & 0x1E, 0) << pc::uartRegisterText(kLsr, lsr);
        if (lsr & 0x01) {
            received += static_cast<char>(machine.in(0x2F8 + kRbr));
        }
    }
    EXPECT_EQ(received, text);
}

// The 16550A's FIFOs: trigger levels, the character time-out, the transmit FIFO, overrun with
// and without FIFO, per-byte errors with LSR bit 7, the FCR clear bits; the 16550's unusable
// FIFO.
#include <gtest/gtest.h>

#include <string>

#include "machine/uart/support/uart_rig.h"

namespace {

using pc::ChipKind;
using pc::Nanos;
using namespace support;

// Sends bytes from the peer and lets them all arrive.
void receive(UartRig& rig, const std::string& bytes) {
    rig.peer->send(bytes);
    rig.advance(static_cast<Nanos>(bytes.size()) * rig.charTime());
}

std::string drain(UartRig& rig) {
    std::string bytes;
    while (rig.in(kLsr)&0x01) {
        bytes += static_cast<char>(rig.in(kRbr));
    }
    return bytes;
}

TEST(UartFifoTest, ReceivedDataCauseAtEachTriggerLevel) {
    struct Case {
        std::uint8_t fcr;
        int trigger;
    } cases[] = {{0x07, 1}, {0x47, 4}, {0x87, 8}, {0xC7, 14}};
    for (const Case& c : cases) {
        UartRig rig;
        rig.program(kDivisor9600, kLcr8N1);
        rig.out(kFcr, c.fcr);
        rig.out(kIer, 0x01);
        receive(rig, std::string(c.trigger - 1, 'x'));
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1)) << "trigger " << c.trigger;
        receive(rig, "y");
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC4)) << "trigger " << c.trigger;
        rig.in(kRbr);  // below the trigger again
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1)) << "trigger " << c.trigger;
        EXPECT_EQ(rig.uart().rxLevel(), c.trigger - 1);
    }
}

TEST(UartFifoTest, TimeOutAfterFourCharacterTimesBelowTheTrigger) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0x87);  // trigger 8
    rig.out(kIer, 0x01);
    const Nanos t = rig.charTime();
    receive(rig, "abc");
    rig.advance(4 * t - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xCC));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xCC));  // an IIR read does not clear it
    EXPECT_EQ(rig.in(kRbr), 'a');               // one RBR read does, and restarts the timer
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(4 * t - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xCC));
    EXPECT_EQ(drain(rig), "bc");
    rig.advance(10 * t);  // an empty FIFO never times out
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));

    // Each received character restarts the timer.
    receive(rig, "d");
    rig.advance(2 * t);
    receive(rig, "e");  // arrives three character times after 'd'
    rig.advance(4 * t - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xCC));
}

TEST(UartFifoTest, TimeOutCountsTheProgrammedCharacterTimeWithPacingOff) {
    UartRig rig({.pacing = false});
    rig.program(kDivisor2400, kLcr8N2);
    rig.out(kFcr, 0x87);
    rig.out(kIer, 0x01);
    rig.peer->send("ab");  // at the UART at once
    EXPECT_EQ(rig.uart().rxLevel(), 2);
    rig.advance(4 * rig.charTime() - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xCC));
}

TEST(UartFifoTest, TransmitFifoHoldsSixteenAndSendsThemBackToBack) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0x07);
    const Nanos t = rig.charTime();
    const std::string text = "0123456789ABCDEFG";  // 17: the last finds the FIFO full
    for (char c : text) {
        rig.out(kThr, static_cast<std::uint8_t>(c));
    }
    rig.out(kIer, 0x02);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x00));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    // The sixteenth byte leaves the FIFO at the end of its start bit, 15 characters on.
    rig.advance(15 * t + rig.format().bitTime() - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC2));
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x20));  // FIFO empty, shift register busy
    rig.advance(16 * t - rig.machine.clock().now() - 1);
    EXPECT_EQ(rig.peer->takeBytes(), text.substr(0, 15));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
    const auto frames = rig.peer->takeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, 'F');
    EXPECT_EQ(frames[0].format, rig.format());
}

// Behind a frame, each next byte moves into the shift register at the end of its start bit:
// a write one nanosecond earlier meets it still in the FIFO, one at that end meets it moved.
TEST(UartFifoTest, BackToBackEachByteMovesAtTheEndOfItsStartBit) {
    struct Case {
        const char* name;
        Nanos early;  // the write this much before the second byte's start bit ends
        void (*write)(UartRig&);
        std::string sent;         // what reaches the line
        pc::Parity secondParity;  // the parity the second byte goes out with
    } cases[] = {
        // 15 wait behind the first byte: room for one more, then for two.
        {"THR, FIFO still full less one", 1,
         [](UartRig& rig) {
             rig.out(kThr, 'x');
             rig.out(kThr, 'y');
         },
         "0123456789ABCDEFx", pc::Parity::kNone},
        {"THR, the second byte moved", 0,
         [](UartRig& rig) {
             rig.out(kThr, 'x');
             rig.out(kThr, 'y');
         },
         "0123456789ABCDEFxy", pc::Parity::kNone},
        // LCR: the format a byte takes is the one in force when it moves.
        {"LCR, before the move", 1, [](UartRig& rig) { rig.out(kLcr, kLcr8E1); },
         "0123456789ABCDEF", pc::Parity::kEven},
        {"LCR, after the move", 0, [](UartRig& rig) { rig.out(kLcr, kLcr8E1); }, "0123456789ABCDEF",
         pc::Parity::kNone},
        // FCR's transmit reset takes what is still in the FIFO.
        {"FCR, before the move", 1, [](UartRig& rig) { rig.out(kFcr, 0x05); }, "0",
         pc::Parity::kNone},
        {"FCR, after the move", 0, [](UartRig& rig) { rig.out(kFcr, 0x05); }, "01",
         pc::Parity::kNone},
    };
    for (const Case& c : cases) {
        UartRig rig;
        rig.program(kDivisor9600, kLcr8N1);
        rig.out(kFcr, 0x07);
        const Nanos t = rig.charTime();
        const Nanos bit = rig.format().bitTime();
        for (char ch : std::string("0123456789ABCDEF")) {
            rig.out(kThr, static_cast<std::uint8_t>(ch));
        }
        rig.advance(t + bit - c.early);
        {
            pc::MachineLock guard(rig.machine.lock());
            EXPECT_EQ(rig.uart().txLevel(), c.early != 0 ? 15 : 14) << c.name;
        }
        c.write(rig);
        rig.advance(20 * 11 * bit);
        const auto frames = rig.peer->takeFrames();
        std::string sent;
        for (const pc::Frame& frame : frames) {
            sent += static_cast<char>(frame.data);
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        if (frames.size() > 1) {
            EXPECT_EQ(frames[1].format.parity, c.secondParity) << c.name;
        }
        EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60)) << c.name;
    }
}

TEST(UartFifoTest, OverrunWithAndWithoutFifo) {
    struct Case {
        const char* name;
        std::uint8_t fcr;
        std::string sent;
        std::string kept;
    } cases[] = {
        // Without FIFO the new character overwrites the held one.
        {"no FIFO", 0x00, "ab", "b"},
        // With FIFO the character that finds it full is lost; the FIFO is intact.
        {"FIFO", 0x07, "0123456789ABCDEFG", "0123456789ABCDEF"},
    };
    for (const Case& c : cases) {
        UartRig rig;
        rig.program(kDivisor9600, kLcr8N1);
        rig.out(kFcr, c.fcr);
        rig.out(kIer, 0x05);
        receive(rig, c.sent.substr(0, c.sent.size() - 1));
        EXPECT_EQ(rig.reg(kIir).value & 0x0F, 0x04) << c.name;
        receive(rig, c.sent.substr(c.sent.size() - 1));
        EXPECT_EQ(rig.reg(kIir).value & 0x0F, 0x06) << c.name << ": overrun flagged at once";
        EXPECT_EQ(rig.reg(kLsr).value & 0x03, 0x03) << c.name;
        EXPECT_EQ(rig.reg(kLsr).value & 0x03, 0x01) << c.name << ": OE cleared by the read";
        EXPECT_EQ(drain(rig), c.kept) << c.name;
    }
}

TEST(UartFifoTest, ErrorsTravelWithTheirBytesAndShowAtTheHead) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8E1);
    rig.out(kFcr, 0x07);
    rig.out(kIer, 0x05);
    rig.peer->send('a');
    rig.peer->sendParityError('b');
    rig.peer->send('c');
    rig.advance(3 * rig.charTime());
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC4));  // 'a' at the head has no error
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0xE1));  // FIFOERR: an errored byte is inside
    EXPECT_EQ(rig.in(kRbr), 'a');
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC6));  // 'b' has reached the head
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0xE5));
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x61));  // no errored byte behind the head: bit 7 off
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC4));
    EXPECT_EQ(drain(rig), "bc");
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));

    // Without FIFO, LSR bit 7 never shows.
    rig.out(kFcr, 0x00);
    rig.peer->sendParityError('d');
    rig.advance(rig.charTime());
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x65));
}

TEST(UartFifoTest, FifoControlClearBits) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0x87);
    rig.out(kIer, 0x01);
    receive(rig, "abc");
    rig.out(kFcr, 0x83);  // receive FIFO reset
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
    rig.advance(10 * rig.charTime());
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0xC1));  // no time-out left behind

    for (char c : std::string("xyz")) {
        rig.out(kThr, static_cast<std::uint8_t>(c));
    }
    rig.advance(rig.format().bitTime());  // 'x' in the shift register
    rig.out(kFcr, 0x85);                  // transmit FIFO reset: 'y' and 'z' go
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x20));
    rig.advance(3 * rig.charTime());
    EXPECT_EQ(rig.peer->takeBytes(), "x");  // the shift register was left alone

    receive(rig, "d");
    rig.out(kThr, 'w');
    rig.out(kFcr, 0x00);  // FIFOs off: both cleared
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
}

TEST(UartFifoTest, The16550ReportsItsFifoButWorksWithout) {
    UartRig rig({.kind = ChipKind::k16550});
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kFcr, 0xC7);
    rig.out(kIer, 0x01);
    receive(rig, "a");
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x84));  // RDA at one byte, bit 7 only
    rig.advance(10 * rig.charTime());
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x84));  // never a time-out
    receive(rig, "b");
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x63));  // overrun as a 16450: OE, no bit 7
    EXPECT_EQ(drain(rig), "b");
}

}  // namespace

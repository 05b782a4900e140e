// UART registers as a driver sees them: the readings detection relies on per chip kind and
// for an absent device, the power-on state, the divisor latch and the read masks.
#include <gtest/gtest.h>

#include "machine/uart/support/uart_rig.h"

namespace {

using pc::ChipKind;
using namespace support;

// What a detection sequence reads at a base address.
struct Detection {
    std::uint8_t msrLoopOff;  // MSR & F0h with MCR = 10h (loop-back, every output off)
    std::uint8_t msrLoopOn;   // MSR & F0h with MCR = 1Fh (loop-back, every output on)
    bool scratchKeeps;        // SCR keeps 55h and AAh
    std::uint8_t iirFifo;     // IIR & C0h after FCR = 01h
    std::uint8_t iirAfter;    // IIR & C0h after FCR = 00h again
};

Detection detect(pc::Machine& machine, std::uint16_t base) {
    Detection d{};
    machine.out(base + 4, 0x10);
    d.msrLoopOff = machine.in(base + 6) & 0xF0;
    machine.out(base + 4, 0x1F);
    d.msrLoopOn = machine.in(base + 6) & 0xF0;
    machine.out(base + 4, 0x00);
    machine.out(base + 7, 0x55);
    const bool keeps55 = machine.in(base + 7) == 0x55;
    machine.out(base + 7, 0xAA);
    d.scratchKeeps = keeps55 && machine.in(base + 7) == 0xAA;
    machine.out(base + 2, 0x01);
    d.iirFifo = machine.in(base + 2) & 0xC0;
    machine.out(base + 2, 0x00);
    d.iirAfter = machine.in(base + 2) & 0xC0;
    return d;
}

TEST(UartRegistersTest, DetectionReadingsPerChipKind) {
    struct Case {
        const char* name;
        ChipKind kind;
        Detection expected;
    } cases[] = {
        {"8250: no scratch, no FIFO", ChipKind::k8250, {0x00, 0xF0, false, 0x00, 0x00}},
        {"16450: scratch, no FIFO", ChipKind::k16450, {0x00, 0xF0, true, 0x00, 0x00}},
        {"16550: FIFO bit 7 only", ChipKind::k16550, {0x00, 0xF0, true, 0x80, 0x00}},
        {"16550A: FIFO bits 7 and 6", ChipKind::k16550A, {0x00, 0xF0, true, 0xC0, 0x00}},
    };
    for (const Case& c : cases) {
        UartRig rig({.kind = c.kind});
        const Detection d = detect(rig.machine, 0x3F8);
        EXPECT_EQ(Reg(kMsr, d.msrLoopOff), Reg(kMsr, c.expected.msrLoopOff)) << c.name;
        EXPECT_EQ(Reg(kMsr, d.msrLoopOn), Reg(kMsr, c.expected.msrLoopOn)) << c.name;
        EXPECT_EQ(d.scratchKeeps, c.expected.scratchKeeps) << c.name;
        EXPECT_EQ(Reg(kIir, d.iirFifo), Reg(kIir, c.expected.iirFifo)) << c.name;
        EXPECT_EQ(Reg(kIir, d.iirAfter), Reg(kIir, c.expected.iirAfter)) << c.name;
    }
    // An 8250 reads FFh at the scratch offset whatever was written.
    UartRig rig({.kind = ChipKind::k8250});
    rig.out(kScr, 0x12);
    EXPECT_EQ(rig.in(kScr), 0xFF);
}

TEST(UartRegistersTest, AbsentDeviceReadsAllOnes) {
    UartRig rig;  // COM1 only: 2F8h has nothing
    const Detection d = detect(rig.machine, 0x2F8);
    EXPECT_EQ(d.msrLoopOff, 0xF0);  // CTS and DSR "on" with loop-back off: not a UART
    EXPECT_FALSE(d.scratchKeeps);
    for (int offset = 0; offset < 8; ++offset) {
        EXPECT_EQ(rig.machine.in(static_cast<std::uint16_t>(0x2F8 + offset)), 0xFF) << offset;
    }
}

TEST(UartRegistersTest, PowerOnState) {
    for (ChipKind kind : {ChipKind::k8250, ChipKind::k16450, ChipKind::k16550, ChipKind::k16550A}) {
        UartRig rig({.kind = kind});
        EXPECT_EQ(rig.reg(kIer), Reg(kIer, 0x00));
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
        EXPECT_EQ(rig.reg(kLcr), Reg(kLcr, 0x00));
        EXPECT_EQ(rig.reg(kMcr), Reg(kMcr, 0x00));
        EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
        EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, 0x00));
        EXPECT_FALSE(rig.irqLine());
    }
    // Inputs already high at power-on show as levels, without delta bits.
    auto peer = pc::ScriptedPeer::make();
    peer->setModemInputs({.cts = true, .dsr = true, .ri = false, .dcd = true});
    pc::MachineConfig config;
    config.systemTimer = false;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, ChipKind::k16550A, peer});
    pc::Machine machine(config);
    machine.boot();
    EXPECT_EQ(Reg(kMsr, machine.in(0x3FE)), Reg(kMsr, 0xB0));
}

TEST(UartRegistersTest, DivisorLatchAndReadMasks) {
    UartRig rig;
    rig.out(kIer, 0x05);
    rig.out(kLcr, 0x83);  // DLAB on: offsets 0 and 1 are the divisor latch
    rig.out(0, 0x80);
    rig.out(1, 0x01);
    EXPECT_EQ(rig.in(0), 0x80);
    EXPECT_EQ(rig.in(1), 0x01);
    EXPECT_EQ(rig.reg(kLcr), Reg(kLcr, 0x83));
    rig.out(kLcr, 0x03);
    EXPECT_EQ(rig.reg(kIer), Reg(kIer, 0x05));  // IER untouched by the latch writes
    EXPECT_EQ(rig.format().divisor, 384);
    EXPECT_EQ(rig.format().dataBits, 8);

    rig.out(kIer, 0xFF);
    EXPECT_EQ(rig.reg(kIer), Reg(kIer, 0x0F));  // bits 7-4 read 0
    rig.out(kMcr, 0xE3);
    EXPECT_EQ(rig.reg(kMcr), Reg(kMcr, 0x03));  // bits 7-5 read 0
    rig.out(kLsr, 0x1F);                        // LSR writes do nothing
    rig.out(kIer, 0x00);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
}

TEST(UartRegistersTest, LineControlMapsToTheFormatOnTheLine) {
    struct Case {
        std::uint8_t lcr;
        int dataBits;
        bool twoStop;
        pc::Parity parity;
        bool breakOn;
    } cases[] = {
        {0x00, 5, false, pc::Parity::kNone, false}, {0x07, 8, true, pc::Parity::kNone, false},
        {0x0A, 7, false, pc::Parity::kOdd, false},  {0x1A, 7, false, pc::Parity::kEven, false},
        {0x2B, 8, false, pc::Parity::kMark, false}, {0x3B, 8, false, pc::Parity::kSpace, false},
        {0x23, 8, false, pc::Parity::kNone, false},  // stick bit without parity enable
        {0x43, 8, false, pc::Parity::kNone, true},
    };
    UartRig rig;
    for (const Case& c : cases) {
        rig.program(kDivisor9600, c.lcr);
        const pc::LineFormat format = rig.format();
        EXPECT_EQ(format.dataBits, c.dataBits) << pc::uartRegisterText(kLcr, c.lcr);
        EXPECT_EQ(format.twoStopBits, c.twoStop) << pc::uartRegisterText(kLcr, c.lcr);
        EXPECT_EQ(format.parity, c.parity) << pc::uartRegisterText(kLcr, c.lcr);
        EXPECT_EQ(format.breakOn, c.breakOn) << pc::uartRegisterText(kLcr, c.lcr);
        EXPECT_EQ(rig.peer->uartFormat(), format) << "announced to the line end";
    }
}

}  // namespace

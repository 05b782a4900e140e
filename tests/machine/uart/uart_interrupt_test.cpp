// UART interrupts: cause priority, what clears each cause, the THR-empty latch, and the IRQ
// line as the PC bus sees it (OUT2 gate, loop-back, edges for the 8259A, shared lines).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "interrupts/platform.h"
#include "machine/uart/support/uart_rig.h"

namespace {

using pc::ChipKind;
using namespace support;

using Step = std::function<void(UartRig&)>;

// 9600 8E1, so that a parity error can be sent.
void programEven(UartRig& rig) {
    rig.program(kDivisor9600, kLcr8E1);
}

void receiveParityError(UartRig& rig) {
    rig.peer->sendParityError(0x41);
    rig.advance(rig.charTime());
}

TEST(UartInterruptTest, CausesShowInPriorityOrder) {
    UartRig rig;
    programEven(rig);
    rig.peer->setCts(true);   // modem status
    receiveParityError(rig);  // line status and received data
    rig.out(kIer, 0x0F);      // THR empty, raised by the enable

    // Each read is followed by the clearing of the cause shown; IIR reads that show line
    // status leave the THR-empty latch alone.
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x06));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x06));
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x65));  // DR PE THRE TEMT
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x04));
    EXPECT_EQ(rig.in(kRbr), 0x41);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x02));  // this read clears it
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x00));
    EXPECT_EQ(rig.reg(kMsr), Reg(kMsr, 0x11));  // DCTS CTS
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
}

TEST(UartInterruptTest, EachCauseClearsOnlyByItsOwnAction) {
    auto readIir = [](UartRig& rig) { rig.in(kIir); };
    auto readLsr = [](UartRig& rig) { rig.in(kLsr); };
    auto readRbr = [](UartRig& rig) { rig.in(kRbr); };
    auto readMsr = [](UartRig& rig) { rig.in(kMsr); };
    struct Case {
        const char* name;
        std::uint8_t ier;
        Step raise;
        std::vector<Step> keep;  // actions that must leave the cause pending
        Step clear;
    } cases[] = {
        {"line status: LSR read", 0x04, receiveParityError, {readIir, readRbr, readMsr}, readLsr},
        {"received data: RBR read",
         0x01,
         [](UartRig& rig) {
             rig.peer->send(0x41);
             rig.advance(rig.charTime());
         },
         {readIir, readLsr, readMsr},
         readRbr},
        {"THR empty: IIR read showing it",
         0x02,
         [](UartRig&) {},
         {readLsr, readRbr, readMsr},
         readIir},
        {"THR empty: THR write",
         0x02,
         [](UartRig&) {},
         {readLsr, readRbr, readMsr},
         [](UartRig& rig) { rig.out(kThr, 0x55); }},
        {"modem status: MSR read",
         0x08,
         [](UartRig& rig) { rig.peer->setDsr(true); },
         {readIir, readLsr, readRbr},
         readMsr},
    };
    // Pending is judged from the chip's INTR output (each case has one cause enabled), since
    // an IIR read would itself clear a THR-empty cause.
    for (const Case& c : cases) {
        UartRig rig;
        programEven(rig);
        c.raise(rig);
        rig.out(kIer, c.ier);
        EXPECT_TRUE(rig.uart().intrPin()) << c.name;
        for (const Step& keep : c.keep) {
            keep(rig);
            EXPECT_TRUE(rig.uart().intrPin()) << c.name;
        }
        c.clear(rig);
        EXPECT_FALSE(rig.uart().intrPin()) << c.name;
        EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01)) << c.name;
    }
}

TEST(UartInterruptTest, LineStatusReadClearsErrorsButNotDataOrTransmitterBits) {
    UartRig rig;
    programEven(rig);
    receiveParityError(rig);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x65));
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x61));  // PE gone, DR THRE TEMT stay
    EXPECT_EQ(rig.in(kRbr), 0x41);              // the byte itself is delivered
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x60));
}

TEST(UartInterruptTest, ThrEmptyIsRaisedByARisingEnableOnly) {
    UartRig rig;
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kIer, 0x02);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x02));
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));  // cleared by the read that showed it
    rig.out(kIer, 0x02);                        // rewritten with bit 1 already set
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
    rig.out(kIer, 0x0D);
    rig.out(kIer, 0x0F);  // bit 1 from 0 to 1 again
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x02));

    // With THR full the enable raises nothing; the transfer to the shift register at the end
    // of the start bit does.
    rig.in(kIir);
    rig.out(kIer, 0x00);
    rig.out(kThr, 0x41);
    rig.out(kIer, 0x02);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x00));
    rig.advance(rig.format().bitTime() - 1);
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x01));
    rig.advance(1);
    EXPECT_EQ(rig.reg(kLsr), Reg(kLsr, 0x20));  // THRE, not yet TEMT
    EXPECT_EQ(rig.reg(kIir), Reg(kIir, 0x02));
}

int gIrq4Runs = 0;

// Acknowledges at the 8259A and leaves the UART's cause pending.
void irq4Routine() {
    ++gIrq4Runs;
    PortOut(0x20, 0x20);
}

TEST(UartInterruptTest, RewritingIerGivesANewEdgeWhileACauseIsPending) {
    gIrq4Runs = 0;
    UartRig rig;
    hookIrq(rig.machine, 4, irq4Routine);
    rig.machine.out(0x21, 0xEF);  // IRQ 4 open
    rig.program(kDivisor9600, kLcr8N1);
    rig.out(kMcr, 0x08);  // OUT2: the UART reaches the IRQ line
    rig.peer->send(0x41);
    rig.advance(rig.charTime());
    rig.out(kIer, 0x01);
    EXPECT_EQ(gIrq4Runs, 1);
    // The line stays high while the byte waits: no further edge, no further interrupt.
    rig.peer->send(0x42);
    rig.advance(rig.charTime());
    rig.in(kLsr);
    EXPECT_EQ(gIrq4Runs, 1);
    rig.out(kIer, 0x00);
    rig.out(kIer, 0x01);
    EXPECT_EQ(gIrq4Runs, 2);
    rig.in(kRbr);  // the cause goes: the line falls, and the next byte raises it afresh
    rig.peer->send(0x43);
    rig.advance(rig.charTime());
    EXPECT_EQ(gIrq4Runs, 3);
}

TEST(UartInterruptTest, IrqLineFollowsOut2AndTheLoopbackOption) {
    struct Case {
        std::uint8_t mcr;
        bool irqInLoopback;
        bool line;
    } cases[] = {
        {0x00, false, false}, {0x08, false, true},
        {0x0B, false, true},  {0x18, false, false},  // loop-back: the OUT2 pin is forced inactive
        {0x18, true, true},                          // a part that gates on the MCR bit
        {0x10, true, false},  {0x08, true, true},
    };
    for (const Case& c : cases) {
        UartRig rig({.irqInLoopback = c.irqInLoopback});
        rig.out(kMcr, c.mcr);
        rig.out(kIer, 0x02);
        EXPECT_EQ(rig.irqLine(), c.line)
            << pc::uartRegisterText(kMcr, c.mcr) << " irqInLoopback " << c.irqInLoopback;
        EXPECT_TRUE(rig.uart().intrPin());  // the chip's own output is on in every case
    }
}

TEST(UartInterruptTest, UartsSharingALineDriveItTogether) {
    pc::MachineConfig config;
    config.systemTimer = false;
    config.uarts.push_back(pc::UartSpec{0x3F8, 4, ChipKind::k16550A});
    config.uarts.push_back(pc::UartSpec{0x3E8, 4, ChipKind::k16450});
    pc::Machine machine(config);
    machine.boot();
    auto line = [&] {
        pc::MachineLock guard(machine.lock());
        return machine.pic().irqLevel(4);
    };
    for (std::uint16_t base : {0x3F8, 0x3E8}) {
        machine.out(base + 4, 0x08);
        machine.out(base + 1, 0x02);
    }
    EXPECT_TRUE(line());
    machine.in(0x3FA);  // the first UART's cause goes; the second still drives the line
    EXPECT_TRUE(line());
    machine.in(0x3EA);
    EXPECT_FALSE(line());
    machine.out(0x3E9, 0x00);  // IER 0 and back on the second: its edge alone
    machine.out(0x3E9, 0x02);
    EXPECT_TRUE(line());
}

}  // namespace
